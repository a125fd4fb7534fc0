// A K420 board as its check sees it: the test-mode command "@K420V2_BOARDTEST" is
// answered with 17 '#' until the chosen attempt, which is echoed; then the board prints
// its board-test output.
#pragma once

#include <atomic>
#include <memory>

#include "sim/RomLoaderModel.h"
#include "sim/SimPort.h"
#include "sim/StagedRelay.h"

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

// A K420 that starts unburnt: its ROM loader takes the boot loader page's burn, and once
// a burn's monitor program has arrived whole the board runs it and is the K420Model
// above. The two are models on ptys of their own behind this port (StagedRelay).
class BurnableK420Model : public StagedRelay {
 public:
  BurnableK420Model(SimPortOptions port, RomLoaderOptions rom);
  ~BurnableK420Model() override;

  RomLoaderModel& Rom() { return *rom_; }
  K420Model& Board() { return *board_; }
  bool Burnt() const { return Stage() == 1; }

 private:
  std::unique_ptr<RomLoaderModel> rom_;
  std::unique_ptr<K420Model> board_;
};

}  // namespace ol::sim
