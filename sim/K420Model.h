// A K420 board as its check sees it: the test-mode command "@K420V2_BOARDTEST" is
// answered with 17 '#' until the chosen attempt, which is echoed; then the board prints
// its board-test output.
//
// A board made with RomLoaderOptions starts unburnt: its ROM loader (a RomLoaderModel
// behind this port, the bytes relayed both ways) takes the boot loader page's burn, and
// once a burn's monitor program has arrived complete the board runs it and answers the
// test-mode command as above. Rom() is that loader, for its boards and fault switches.
#pragma once

#include <atomic>
#include <memory>

#include "sim/RomLoaderModel.h"
#include "sim/SimPort.h"

namespace ol::sim {

class K420Model : public SimModel {
 public:
  explicit K420Model(SimPortOptions options) : SimModel(std::move(options)) {}
  K420Model(SimPortOptions options, RomLoaderOptions burn);
  ~K420Model() override;

  static constexpr const char* kBoardTestOutput = "K420V2 BOARD TEST\r\nKEYPAD OK\r\n";
  // Fault "echo_at" N: echo the N-th command (1: the first); 0: never (always '#').
  static constexpr const char* kFaultEchoAt = "echo_at";
  // Fault "silent" 1: no answer at all to commands that are not echoed.
  static constexpr const char* kFaultSilent = "silent";

  long Attempts() const { return attempts_.load(); }
  bool InTestMode() const { return testMode_.load(); }
  // Burns that ended with the monitor program complete (made with RomLoaderOptions).
  int Burns() const { return burns_.load(); }
  RomLoaderModel* Rom() { return rom_.get(); }

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  // The ROM loader stage: false when stopped.
  bool RelayUntilBurnt(const std::atomic<bool>& stop);

  std::unique_ptr<RomLoaderModel> rom_;
  std::atomic<long> attempts_{0};
  std::atomic<bool> testMode_{false};
  std::atomic<int> burns_{0};
};

}  // namespace ol::sim
