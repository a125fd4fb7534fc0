// The terminal's USB throughput test partner: answers 'P' to 'X', waits for 'Q', then per
// cycle reads a 4-byte length (low byte first) or "EXIT", answers "OK" and echoes the
// block.
#pragma once

#include <mutex>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

class UsbEchoModel : public SimModel {
 public:
  explicit UsbEchoModel(SimPortOptions options) : SimModel(std::move(options)) {}
  ~UsbEchoModel() override { Stop(); }

  // Fault switches (cycles counted from 1):
  static constexpr const char* kFaultOverflowAt = "ov_at";         // answer "OV" at this cycle
  static constexpr const char* kFaultNoOkAt = "nook_at";           // answer "NO" at this cycle
  static constexpr const char* kFaultCorruptFrom = "corrupt_from"; // echo a changed byte from this cycle
  static constexpr const char* kFaultCorruptCount = "corrupt_count";  // ... for this many cycles
  static constexpr const char* kFaultHandshakeAfter = "hs_after";  // ignore this many 'X' first
  static constexpr const char* kFaultOkDelayMs = "ok_delay_ms";    // think this long before each "OK"

  std::vector<uint32_t> Lengths() const;
  bool GotExit() const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> lengths_;
  bool exit_ = false;
};

}  // namespace ol::sim
