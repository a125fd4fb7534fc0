// The terminal's side of the serial-number exchange on its serial console, and the K420R
// PIN pad switch in front of it.
//
// Each 'S' from the tool is one handshake attempt; the terminal answers 'S' on the
// attempt named by the "answer-on" switch (1 by default: the first), then takes the
// 37-byte frame 02 00 22 <32 bytes> xor 03, keeps it, and acknowledges a good frame with
// 0x05. The frame F6 00 0D ... D0 03 is the K420R switch, answered F6 00 01 00 00 03.
//
// Fault switches:
//   "answer-on" N   answer the N-th handshake attempt of an exchange; -1: never answer
//   "ack"           a byte to answer a good frame instead of 0x05; -1: no answer
//   "ack-delay-ms"  wait this long before the acknowledgement
//   "k420r"         0 the right reply, 1 no reply, 2 only the first 3 bytes, 3 six other bytes
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

struct SerialNoRecord {
  std::string serial;   // the 32 bytes that arrived (fewer when the frame broke off)
  int attempts = 0;     // handshake attempts before this frame
  bool ok = false;      // header, check byte and 0x03 right
  int answer = -1;      // the byte answered, -1 when none
  std::string error;    // why the frame was refused
};

class SerialNoModel : public SimModel {
 public:
  static constexpr const char* kFaultAnswerOn = "answer-on";
  static constexpr const char* kFaultAck = "ack";
  static constexpr const char* kFaultAckDelayMs = "ack-delay-ms";
  static constexpr const char* kFaultK420r = "k420r";

  explicit SerialNoModel(SimPortOptions port);
  ~SerialNoModel() override;

  std::vector<SerialNoRecord> Records() const;
  bool WaitForRecords(size_t n, int timeoutMs) const;
  // Handshake bytes 'S' seen so far (over all exchanges), K420R switch frames taken.
  int Handshakes() const;
  int Switches() const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  void ReceiveFrame(int attempts);
  void ReceiveSwitch();
  void Keep(SerialNoRecord record);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<SerialNoRecord> records_;
  int handshakes_ = 0;
  int switches_ = 0;
};

}  // namespace ol::sim
