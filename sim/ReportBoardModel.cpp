/*
 * Sends queued byte pieces to the tool over the simulated port, and reads the tool's bytes
 * whenever nothing is queued so that the port records them. Queue and QueueText append under mu_.
 * Run, on the model thread, takes one piece at a time and holds busy_ set while it writes and
 * pauses, then notifies cv_ so that WaitSent returns once the queue is empty and no piece is in
 * flight. Frame and Message build frames, and BadXor and BadEnd return damaged copies of them.
 */
#include "sim/ReportBoardModel.h"

#include "sim/SimBytes.h"

namespace ol::sim {

void ReportBoardModel::Queue(std::vector<uint8_t> bytes, int pauseMs) {
  std::lock_guard<std::mutex> lk(mu_);
  queue_.push_back({std::move(bytes), pauseMs});
}

void ReportBoardModel::QueueText(const std::string& text, size_t burst, int gapMs) {
  // A burst of 0 sends the whole text as one piece. For example "abcde" with burst 2 queues "ab",
  // "cd" and "e", each followed by gapMs, and empty text queues nothing.
  if (burst == 0) burst = text.size();
  for (size_t off = 0; off < text.size(); off += burst) {
    const std::string part = text.substr(off, burst);
    Queue(std::vector<uint8_t>(part.begin(), part.end()), gapMs);
  }
}

bool ReportBoardModel::WaitSent(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  // busy_ is checked too because Run takes a piece off the queue before writing it, so an empty
  // queue alone would return while the last piece is still being written.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty() && !busy_; });
}

std::vector<uint8_t> ReportBoardModel::Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {0x02};
  // The length counts only the payload: a 3-byte payload gives 02 03 00 p0 p1 p2 x 03.
  SetLe16(f, 1, static_cast<uint16_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (uint8_t b : payload) x ^= b;
  f.push_back(x);
  f.push_back(0x03);
  return f;
}

std::vector<uint8_t> ReportBoardModel::Message(uint32_t type, const std::string& body) {
  std::vector<uint8_t> p;
  SetLe32(p, 0, type);
  p.insert(p.end(), body.begin(), body.end());
  return Frame(p);
}

std::vector<uint8_t> ReportBoardModel::BadXor(std::vector<uint8_t> frame) {
  // The check byte sits second from the end, just before 0x03. Frames shorter than 2 bytes come
  // back unchanged.
  if (frame.size() >= 2) frame[frame.size() - 2] ^= 0x5A;
  return frame;
}

std::vector<uint8_t> ReportBoardModel::BadEnd(std::vector<uint8_t> frame) {
  if (!frame.empty()) frame.back() = 0x13;
  return frame;
}

void ReportBoardModel::Run(const std::atomic<bool>& stop) {
  uint8_t buf[512];
  while (!stop.load()) {
    Piece piece;
    bool have = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!queue_.empty()) {
        piece = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        have = true;
      }
    }
    if (have) {
      const bool ok = Port().Write(piece.bytes) && (piece.pauseMs <= 0 || Port().Sleep(piece.pauseMs));
      {
        std::lock_guard<std::mutex> lk(mu_);
        busy_ = false;
      }
      cv_.notify_all();
      // A failed write or pause ends the thread only during a stop; after an unplug the loop goes
      // on.
      if (!ok && (Port().StopRequested() || stop.load())) return;
      continue;
    }
    // The 5 ms timeout keeps the loop returning to the queue often.
    const long n = Port().ReadSome(buf, sizeof buf, 5);  // recorded by the port
    if (n == SimPort::kStopped) return;
    // After an unplug it waits at most 100 ms per turn, then checks the queue and the stop flag
    // again.
    if (n == SimPort::kGone && !Port().WaitPlugged(100)) continue;
  }
}

}  // namespace ol::sim
