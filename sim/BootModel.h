// The terminal's boot loader as the frame protocol meets it, over a simulated port.
//
// One program as the terminal sees it: 'P' bytes from the PC, answered 'P' once
// `answerAfter` of them were ignored; a 32-byte block (echo expected), a 16-byte block
// (0x06 expected), the kind letter answered with itself, or with 'X' (echo expected) and
// 64 bytes whose first is the kind; for 'F' 32 bytes with the FILESYS identity word at 22;
// then frames 02 len(2, MSB first) data xor end, each answered 0x05 after its check.
// After a CTRL program ('C') a terminal with a self-check sends a short greeting ending
// in 0x0A, waits for 0xA0 and answers the 16-bit result (little-endian).
//
// BootResponder serves the protocol on any SimPort (the ROM loader model uses it for the
// monitor program after its start command); BootModel is a device that only does this.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

struct BootModelOptions {
  int answerAfter = 0;            // 'P' bytes ignored before the first answer of each program
  bool answerX = false;           // answer the kind letter with 'X' and 64 bytes
  uint16_t filesysIdentity = 0;   // the word sent at offset 22 for 'F'
  int selfCheckResult = -1;       // -1: no self-check; else the word answered to 0xA0
  int greetDelayMs = 300;         // pause after a CTRL program before the greeting
  int idleLimitMs = 0;            // > 0: give up waiting for 'P' after this long
  int resetByte = -1;             // >= 0: this byte while waiting for 'P' ends the wait
};

// One program received (complete or not).
struct BootProgramRecord {
  char kind = 0;
  std::vector<uint8_t> data;
  std::vector<size_t> frameSizes;
  std::vector<uint8_t> endBytes;
  bool complete = false;
  std::string error;  // the first fault found in the PC's bytes
};

class BootResponder {
 public:
  // Fault switches read through `fault` (0 when unset):
  //   "silent-frame" = n   frame n (1-based, per program) is not answered
  //   "nak-frame" = n      frame n is answered 0x15
  //   "wrong-identity" = 1 the FILESYS identity word sent is one higher
  using FaultFn = std::function<long(const char*)>;
  BootResponder(SimPort& port, BootModelOptions options, FaultFn fault);

  // Serves one program (and the self-check after a CTRL program). False when the port
  // went away or the model was stopped. True without a program when the idle limit
  // passed or the reset byte arrived first (*reset tells which).
  bool ServeOne(const std::atomic<bool>& stop, bool* reset = nullptr);

  std::vector<BootProgramRecord> Programs() const;
  size_t SelfChecksAnswered() const { return selfChecks_.load(); }
  void SetOptions(const BootModelOptions& options);

 private:
  bool SelfCheck(const std::atomic<bool>& stop);
  void Record(BootProgramRecord rec);

  SimPort& port_;
  FaultFn fault_;
  mutable std::mutex mu_;
  BootModelOptions options_;
  std::vector<BootProgramRecord> programs_;
  std::atomic<size_t> selfChecks_{0};
};

class BootModel : public SimModel {
 public:
  BootModel(SimPortOptions port, BootModelOptions options);
  ~BootModel() override;
  std::vector<BootProgramRecord> Programs() const { return responder_.Programs(); }
  size_t SelfChecksAnswered() const { return responder_.SelfChecksAnswered(); }

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  BootResponder responder_;
};

}  // namespace ol::sim
