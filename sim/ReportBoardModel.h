// A board that talks by itself: sends self-test reports as framed messages
//   02 | length (low byte first) | payload | XOR of the payload | 03
// (payload: 32-bit type, low byte first, then the body), plain text lines in bursts,
// and the "@START@" greeting, and records whatever the PC sends back.
//
// Tests queue what the board sends; each queued piece is written whole (paced when the
// port is), followed by its pause. Between pieces the model reads and records the PC's
// bytes (Received()).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

class ReportBoardModel : public SimModel {
 public:
  explicit ReportBoardModel(SimPortOptions options) : SimModel(std::move(options)) {}
  ~ReportBoardModel() override { Stop(); }

  // Queues bytes to send, then a pause of pauseMs before the next piece.
  void Queue(std::vector<uint8_t> bytes, int pauseMs = 0);
  // Queues text in pieces of burst bytes with gapMs between them.
  void QueueText(const std::string& text, size_t burst, int gapMs);
  // Waits until every queued piece has been written (and its pause has passed).
  bool WaitSent(int timeoutMs);

  // Frames as the board builds them.
  static std::vector<uint8_t> Message(uint32_t type, const std::string& body);
  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload);
  static std::vector<uint8_t> BadXor(std::vector<uint8_t> frame);
  static std::vector<uint8_t> BadEnd(std::vector<uint8_t> frame);

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    int pauseMs = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  bool busy_ = false;
};

}  // namespace ol::sim
