#include "serial/RecvSerialThread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

namespace ol {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr size_t kRawMax = RecvSerialThread::kWorkBufferSize - 2;  // first byte and a zero

uint32_t Le32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Sleeps ms milliseconds unless wakeFd becomes readable first (false then).
bool SleepUnlessWoken(int wakeFd, int ms) {
  if (wakeFd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  pollfd p{wakeFd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return false;
    if (rc == 0) return true;
    // EINTR: go round with the time left.
  }
}

}  // namespace

RecvSerialThread::RecvSerialThread(RecvSerialOwner& owner) : owner_(owner) {
  eventsOk_ = stop_.Token().WakeFd() >= 0;
  if (!eventsOk_) owner_.ShowMonitorError(kTextCreateEventsFailed);
}

RecvSerialThread::~RecvSerialThread() {
  running_.store(false);
  stop_.RequestStop();
  if (thread_.joinable()) thread_.join();
}

void RecvSerialThread::JoinFinished() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lk(doneMu_);
  if (!done_) return;
  lk.unlock();
  thread_.join();
}

bool RecvSerialThread::Start() {
  if (running_.load() && !ended_.load()) return true;
  // A thread that ended by itself (the port went away) is collected before a new start.
  if (thread_.joinable()) {
    running_.store(false);
    stop_.RequestStop();
    thread_.join();
  }
  running_.store(true);
  stop_.Reset();
  {
    std::lock_guard<std::mutex> lk(doneMu_);
    done_ = false;
  }
  ended_.store(false);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lk(doneMu_);
      done_ = true;
    }
    ended_.store(true);
    running_.store(false);
    owner_.ShowMonitorError(kTextCreateThreadFailed);
  }
  return running_.load();
}

bool RecvSerialThread::Stop() {
  if (!running_.load()) {
    JoinFinished();
    return !thread_.joinable();
  }
  running_.store(false);
  {
    std::lock_guard<std::mutex> lk(pauseMu_);
    pauseCv_.notify_all();  // a parked thread sees the cleared flag
  }
  stop_.RequestStop();
  bool ended;
  {
    std::unique_lock<std::mutex> lk(doneMu_);
    ended = doneCv_.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [this] { return done_; });
  }
  if (!ended) {
    // No safe way to kill a thread here: it is left to end (every read is bounded and the
    // stop request wakes them); the destructor waits for it.
    owner_.ShowMonitorError(kTextCloseThreadFailed);
    return false;
  }
  thread_.join();
  return true;
}

bool RecvSerialThread::Pause() {
  if (!running_.load() || ended_.load()) return false;
  std::unique_lock<std::mutex> lk(pauseMu_);
  pauseRequested_ = true;
  stop_.RequestStop();  // wakes the wait for a port event
  return pauseCv_.wait_for(lk, std::chrono::milliseconds(kStopWaitMs),
                           [this] { return parked_ || ended_.load(); }) && parked_;
}

void RecvSerialThread::Resume() {
  std::lock_guard<std::mutex> lk(pauseMu_);
  pauseRequested_ = false;
  pauseCv_.notify_all();
}

bool RecvSerialThread::ParkIfPaused() {
  std::unique_lock<std::mutex> lk(pauseMu_);
  if (!pauseRequested_ || !running_.load()) return false;
  stop_.Reset();
  parked_ = true;
  pauseCv_.notify_all();
  pauseCv_.wait(lk, [this] { return !pauseRequested_ || !running_.load(); });
  parked_ = false;
  return running_.load();
}

void RecvSerialThread::Run() {
  OverlappedComm& port = owner_.MonitorPort();
  const StopToken ownerToken = port.GetStopToken();
  port.SetStopToken(stop_.Token());
  try {
    std::vector<uint8_t> work(kWorkBufferSize, 0);
    Monitor(port, work.data());
  } catch (...) {
    // An owner notification that throws (or an allocation failure) ends the monitor
    // quietly, as a failed port wait does.
  }
  port.SetStopToken(ownerToken);
  ended_.store(true);
  std::lock_guard<std::mutex> lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void RecvSerialThread::Monitor(OverlappedComm& port, uint8_t* work) {
  port.DiscardOutput();
  port.DiscardInput();
  const int wakeFd = stop_.Token().WakeFd();
  while (running_.load()) {
    const OverlappedComm::Event ev = port.WaitEvent(wakeFd);
    if (ev == OverlappedComm::Event::Woken && ParkIfPaused()) continue;
    if (ev != OverlappedComm::Event::Received) break;
    if (!running_.load()) break;
    uint8_t first = 0;
    if (port.ReadData(&first, 1, 20) != 1) continue;  // a hang-up shows at the next wait
    if (first == kStx) {
      OnFrame(port);
    } else if (first == '@') {
      OnAt(port, work);
    } else {
      OnRawText(port, first, work);
    }
  }
}

void RecvSerialThread::OnFrame(OverlappedComm& port) {
  uint8_t len[2] = {0, 0};
  if (port.ReadData(len, 2, 200) != 2) return;
  const size_t n = len[0] | (static_cast<size_t>(len[1]) << 8);
  if (n == 0) return;
  // Room behind the payload: the zero for the owner, and the type word of a payload
  // shorter than 4 bytes reads as zeros.
  std::vector<uint8_t> buf(n + 64, 0);
  port.ReadData(buf.data(), n, 1000);  // bytes that did not arrive stay zero
  const uint8_t x = XorOf(buf.data(), n);
  uint8_t tail[2] = {0, 0};
  if (port.ReadData(tail, 2, 200) != 2) return;
  if (tail[0] != x || tail[1] != kEtx) return;  // dropped silently, input kept
  buf[n] = 0;
  if (!running_.load()) return;
  const uint32_t type = Le32(buf.data());
  if (type == 1)
    owner_.OnType1Message(buf.data(), n);
  else if (type == 2)
    owner_.OnType2Message(buf.data(), n);
  port.DiscardInput();
}

void RecvSerialThread::OnAt(OverlappedComm& port, uint8_t* work) {
  if (port.ReadData(work, 6, 100) != 6) return;
  if (std::memcmp(work, "START@", 6) != 0) return;
  port.DiscardInput();
  static const uint8_t kAnswer[7] = {'@', 'S', 'T', 'A', 'R', 'T', '@'};
  port.WriteData(kAnswer, sizeof kAnswer);
}

void RecvSerialThread::OnRawText(OverlappedComm& port, uint8_t first, uint8_t* work) {
  const int wakeFd = stop_.Token().WakeFd();
  size_t count = port.BytesWaiting();
  while (running_.load() && count < kRawMax) {
    if (!SleepUnlessWoken(wakeFd, 10)) break;
    const size_t again = port.BytesWaiting();
    if (again == count) break;
    count = again;
  }
  const size_t want = std::min(count, kRawMax);
  work[0] = first;
  const size_t got = want > 0 ? port.ReadData(work + 1, want, 50) : 0;
  work[1 + got] = 0;
  if (!running_.load()) return;
  owner_.OnRawData(work, 1 + got);
}

}  // namespace ol
