#include "sim/K420Model.h"

#include <chrono>
#include <cstring>
#include <string>

#include "platform/SerialDevice.h"

namespace ol::sim {

namespace {

// While bytes move the relay looks often; when the line is quiet it rests longer.
constexpr uint32_t kBusyWaitMs = 1;
constexpr uint32_t kQuietWaitMs = 20;
constexpr auto kBusyFor = std::chrono::milliseconds(100);
constexpr auto kBoardCheckEvery = std::chrono::milliseconds(50);

}  // namespace

K420Model::K420Model(SimPortOptions options, RomLoaderOptions burn) : SimModel(options) {
  SimPortOptions inner;
  inner.portsDir = options.portsDir;  // no link: only this model talks to it
  rom_ = std::make_unique<RomLoaderModel>(inner, std::move(burn));
}

K420Model::~K420Model() {
  Stop();
  if (rom_) rom_->Stop();
}

bool K420Model::RelayUntilBurnt(const std::atomic<bool>& stop) {
  if (!rom_->Running() && !rom_->Start()) return false;
  // The ROM loader's pty, opened like the tool opens a serial port.
  SerialDevice inner;
  if (!inner.Open(rom_->SlavePath())) return false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastBytes{};
  Clock::time_point lastCheck = Clock::now();
  const size_t boardsAtStart = rom_->Boards().size();
  bool burnt = false;
  uint8_t buf[512];
  while (!stop.load() && !burnt) {
    const uint32_t wait = Clock::now() - lastBytes < kBusyFor ? kBusyWaitMs : kQuietWaitMs;
    long n = Port().ReadSome(buf, sizeof buf, static_cast<int>(wait));
    if (n == SimPort::kStopped) break;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);
      continue;
    }
    if (n > 0) {
      inner.Write(buf, static_cast<size_t>(n), 1000);
      lastBytes = Clock::now();
    }
    const size_t r = inner.Read(buf, sizeof buf, wait, 1);
    if (r > 0) {
      Port().Write(buf, r);
      lastBytes = Clock::now();
    }
    if (Clock::now() - lastCheck >= kBoardCheckEvery) {
      lastCheck = Clock::now();
      // A board ends with the start command; the burn took when its program came whole.
      const std::vector<RomBoard> boards = rom_->Boards();
      for (size_t i = boardsAtStart - 1; i + 1 < boards.size(); ++i)
        if (boards[i].monitorComplete) burnt = true;
    }
  }
  if (burnt) ++burns_;
  return burnt;
}

void K420Model::Run(const std::atomic<bool>& stop) {
  if (rom_ && !RelayUntilBurnt(stop)) return;
  static const std::string kCommand = "@K420V2_BOARDTEST";
  std::string in;
  uint8_t buf[256];
  while (!stop.load()) {
    long n = Port().ReadSome(buf, sizeof buf, 200);
    if (n == SimPort::kStopped) return;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);
      in.clear();
      continue;
    }
    if (n <= 0) continue;
    in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    for (size_t at; (at = in.find(kCommand)) != std::string::npos;) {
      in.erase(0, at + kCommand.size());
      long attempt = ++attempts_;
      if (attempt == Fault(kFaultEchoAt)) {
        Port().Write(reinterpret_cast<const uint8_t*>(kCommand.data()), kCommand.size());
        testMode_ = true;
        Port().Write(reinterpret_cast<const uint8_t*>(kBoardTestOutput), std::strlen(kBoardTestOutput));
      } else if (!Fault(kFaultSilent)) {
        const std::string noise(kCommand.size(), '#');
        Port().Write(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
      }
    }
    if (in.size() > 4096) in.erase(0, in.size() - kCommand.size());
  }
}

}  // namespace ol::sim
