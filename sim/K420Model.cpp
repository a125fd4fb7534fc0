/*
 * Simulates a K420 board that receives its test-mode command. Run collects the incoming bytes into
 * a string and counts each complete command it finds. The attempt chosen by the "echo_at" fault is
 * echoed and followed by the board-test output; other attempts get '#' noise or, with "silent",
 * nothing. BurnableK420Model chains a ROM loader stage and then this board behind one port through
 * StagedRelay.
 */
#include "sim/K420Model.h"

#include <cstring>
#include <string>

namespace ol::sim {

void K420Model::Run(const std::atomic<bool>& stop) {
  static const std::string kCommand = "@K420V2_BOARDTEST";
  std::string in;
  uint8_t buf[256];
  while (!stop.load()) {
    long n = Port().ReadSome(buf, sizeof buf, 200);
    if (n == SimPort::kStopped) return;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);
      // Bytes collected before the unplug could join with new bytes into a false command, so the
      // buffer starts empty again.
      in.clear();
      continue;
    }
    if (n <= 0) continue;
    in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    // One read may hold several commands, and each one counts as a separate attempt.
    for (size_t at; (at = in.find(kCommand)) != std::string::npos;) {
      in.erase(0, at + kCommand.size());
      long attempt = ++attempts_;
      // Attempts start at 1, so the default echo_at of 0 never matches, and every command gets the
      // '#' noise.
      if (attempt == Fault(kFaultEchoAt)) {
        Port().Write(reinterpret_cast<const uint8_t*>(kCommand.data()), kCommand.size());
        testMode_ = true;
        Port().Write(reinterpret_cast<const uint8_t*>(kBoardTestOutput), std::strlen(kBoardTestOutput));
      } else if (!Fault(kFaultSilent)) {
        const std::string noise(kCommand.size(), '#');
        Port().Write(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
      }
    }
    // Caps the buffer but keeps a tail of command length, enough to hold a command split across
    // reads.
    if (in.size() > 4096) in.erase(0, in.size() - kCommand.size());
  }
}

BurnableK420Model::BurnableK420Model(SimPortOptions port, RomLoaderOptions rom) : StagedRelay(port) {
  SimPortOptions inner;
  inner.portsDir = port.portsDir;  // no link: only the relay talks to the parts
  rom_ = std::make_unique<RomLoaderModel>(inner, std::move(rom));
  board_ = std::make_unique<K420Model>(inner);
  // A board ends with the start command; the burn took when its program came whole.
  AddStage(*rom_, [this] {
    const std::vector<RomBoard> boards = rom_->Boards();
    // The newest board is skipped. The relay moves on only when an earlier board, one already
    // followed by another, had its monitor arrive whole.
    for (size_t i = 0; i + 1 < boards.size(); ++i)
      if (boards[i].monitorComplete) return true;
    return false;
  });
  AddStage(*board_);
}

BurnableK420Model::~BurnableK420Model() {
  // The relay stops first, so no bytes reach the parts while they are being stopped.
  Stop();
  board_->Stop();
  rom_->Stop();
}

}  // namespace ol::sim
