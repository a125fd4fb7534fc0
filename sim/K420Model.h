// A K420 board as its check sees it: the test-mode command "@K420V2_BOARDTEST" is
// answered with 17 '#' until the chosen attempt, which is echoed; then the board prints
// its board-test output.
#pragma once

#include <atomic>

#include "sim/SimPort.h"

namespace ol::sim {

class K420Model : public SimModel {
 public:
  explicit K420Model(SimPortOptions options) : SimModel(std::move(options)) {}
  ~K420Model() override { Stop(); }

  static constexpr const char* kBoardTestOutput = "K420V2 BOARD TEST\r\nKEYPAD OK\r\n";
  // Fault "echo_at" N: echo the N-th command (1: the first); 0: never (always '#').
  static constexpr const char* kFaultEchoAt = "echo_at";
  // Fault "silent" 1: no answer at all to commands that are not echoed.
  static constexpr const char* kFaultSilent = "silent";

  long Attempts() const { return attempts_.load(); }
  bool InTestMode() const { return testMode_.load(); }

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  std::atomic<long> attempts_{0};
  std::atomic<bool> testMode_{false};
};

}  // namespace ol::sim
