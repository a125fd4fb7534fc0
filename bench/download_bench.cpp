// download_bench: how fast the terminal download runs against the simulated terminal.
//
//   download_bench [--kib N]     (N: size of the module set, 512 by default)
//
// 1. Paced line: the terminal model paces its side of a pty at the protocol's rates
//    (wake-up at 57600, then 115200 baud, 10 bits per byte both ways). One download of
//    the module set (several modules made by the fixture builder) runs through the
//    real session (RunDownloadWorker, single download) over SerialComm, for the frame
//    sizes 1280 and 512. Elapsed wall time is compared with the wire time of every byte
//    exchanged in both directions (bytes x 10 / 115200 s), over two windows:
//      whole      from the first wake-up byte reaching the terminal's side to the end
//                 of the session (RunDownloadWorker returned), all bytes counted;
//      session    from the handshake's last byte ('Q') reaching the terminal to the
//                 end, only the bytes after it counted.
//    Target: at most 1.10 for both windows.
// 2. Unpaced pty: CPU seconds per MiB of module data of the host side, measured with
//    getrusage(RUSAGE_THREAD) on the thread that runs the session (this program's main
//    thread; the terminal model runs on its own thread and is not counted). The host's
//    turnaround: from the terminal's last written byte to the arrival of the host's
//    next byte at the terminal's side of the pty (the model's port timeline), median
//    and 99th percentile over the session after the handshake.
// 3. Probing a terminal that never answers (fault "silent"): ConnectTerminal runs for
//    about 5 s; CPU of the probing thread (RUSAGE_THREAD) as a share of one core.
//    Target: under 2 %.
//
// Prints a table and PASS/FAIL per target; exits 1 when a target is missed or a
// download did not deliver the images, 2 on a usage error.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/ThreadCpu.h"
#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/DataDir.h"
#include "serial/SerialComm.h"
#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"
#include "tests/sim/SlaveEnd.h"  // TempFolder

namespace {

using Clock = std::chrono::steady_clock;
using ol::sim::SimPort;

constexpr double kLineBaud = 115200.0;
constexpr double kBitsPerByte = 10.0;
constexpr double kRatioTarget = 1.10;
constexpr double kProbeCpuTargetPercent = 2.0;
constexpr int kProbeSeconds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double WireSeconds(uint64_t bytes) { return static_cast<double>(bytes) * kBitsPerByte / kLineBaud; }

// Records the last status text; asks to stop once the deadline (if any) has passed.
class BenchView : public ol::DownloadView {
 public:
  explicit BenchView(Clock::time_point stopAt = Clock::time_point::max()) : stopAt_(stopAt) {}
  void SetStatus(const std::string& text) override { last_ = text; }
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  bool StopRequested() override { return Clock::now() >= stopAt_; }
  void RunEnded() override {}
  void StopPortRefresh() override {}
  const std::string& LastStatus() const { return last_; }

 private:
  Clock::time_point stopAt_;
  std::string last_;
};

// The module files of one download, with the images the terminal must receive.
struct ModuleSet {
  ol::DownloadJob job;
  std::map<std::string, std::vector<uint8_t>> expected;  // module name -> image
  uint64_t imageBytes = 0;
};

bool MakeModuleSet(const std::string& dir, size_t totalKiB, ModuleSet& set, std::string& error) {
  // Four modules of unequal sizes, in all adding up to totalKiB; the class field is
  // set, so the image the terminal receives is the file without anything changed.
  const size_t total = totalKiB * 1024;
  const size_t parts[] = {total * 5 / 16, total / 4, total / 4};
  const size_t sizes[] = {parts[0], parts[1], parts[2], total - parts[0] - parts[1] - parts[2]};
  const char* kinds[] = {"APP", "LIB", "LIB", "APP"};
  const char* names[] = {"PayApp", "EmvKernel", "PinPad", "Loyalty"};
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] <= 256) {
      error = "module set too small";
      return false;
    }
    ol::sim::ModuleFileSpec spec;
    spec.kind = kinds[i];
    spec.name = names[i];
    spec.type = "Bench";
    spec.cls = "Supervisor";
    spec.bodySize = sizes[i] - 256;
    spec.seed = 40u + static_cast<uint32_t>(i);
    const std::vector<uint8_t> bytes = ol::sim::BuildModuleFile(spec);
    const std::string path = dir + "/" + names[i] + "." + kinds[i];
    if (!ol::sim::WriteFileAtomic(path, bytes, &error)) return false;
    const auto c = ol::ClassifyFile(path, std::span<const uint8_t>(bytes.data(), 256), bytes.size());
    if (!c.Accepted()) {
      error = "fixture module refused: " + path;
      return false;
    }
    set.job.files.push_back({path, c.record});
    set.expected[names[i]] = bytes;
    set.imageBytes += bytes.size();
  }
  // A base system package is part of every installation; its driver is not reported
  // by the terminal, so nothing of it is sent in download mode.
  ol::sim::ModuleFileSpec drv;
  drv.kind = "DRV";
  drv.name = "PrinterDrv";
  drv.type = "Thermal";
  drv.bodySize = 1000;
  set.job.basePackagePath = dir + "/VEXBase.pkg";
  if (!ol::sim::WriteFileAtomic(set.job.basePackagePath,
                                ol::sim::BuildBaseSystemPackage({{"NOVA-VEX32-DRV", "PrinterDrv", "Thermal",
                                                                  "01-00-03", ol::sim::BuildModuleFile(drv)}}),
                                &error))
    return false;
  set.job.ownRun = false;
  set.job.downloadMode = true;
  return true;
}

struct Percentiles {
  size_t count = 0;
  double medianUs = 0, p99Us = 0, maxUs = 0, sumMs = 0;
};

Percentiles Summarise(std::vector<double> us) {
  Percentiles p;
  p.count = us.size();
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  p.medianUs = us[us.size() / 2];
  p.p99Us = us[std::min(us.size() - 1, static_cast<size_t>(static_cast<double>(us.size()) * 0.99))];
  p.maxUs = us.back();
  for (double v : us) p.sumMs += v / 1000.0;
  return p;
}

struct SessionResult {
  bool ok = false;
  std::string problem;
  double cpuSeconds = 0;
  double wholeSeconds = 0, sessionSeconds = 0;  // elapsed in the two windows
  uint64_t wholeBytes = 0, sessionBytes = 0;    // bytes exchanged in them
  uint64_t fromHost = 0, fromTerminal = 0;
  Percentiles hostTurn;      // terminal's last byte -> host's next byte
  Percentiles terminalTurn;  // host's last byte arriving -> terminal's next byte
};

// Index of the handshake's closing 'Q' in what the terminal received: the wake-up
// bytes (0xAD, 0x02) and the 'P' probes come first.
long HandshakeEnd(const std::vector<uint8_t>& rx) {
  size_t i = 0;
  while (i < rx.size() && (rx[i] == 0xAD || rx[i] == 0x02 || rx[i] == 'P')) ++i;
  return i < rx.size() && rx[i] == 'Q' ? static_cast<long>(i) : -1;
}

// Starts the terminal and opens its port as the download page does (115200 8N1). False with the reason in problem.
bool StartAndOpen(ol::sim::TerminalModel& model, ol::SerialComm& port, std::string& problem) {
  std::string error;
  if (!model.Start(&error)) {
    problem = "simulator: " + error;
    return false;
  }
  port.SetDevicePath(model.SlavePath());
  if (!(port.Open() && port.Setup() && port.SetLine(115200))) {
    problem = "cannot open " + model.SlavePath();
    return false;
  }
  return true;
}

SessionResult RunSession(const ModuleSet& set, uint16_t frameSize, bool paced) {
  SessionResult res;
  ol::sim::TerminalOptions options;
  options.frameSize = frameSize;
  ol::sim::SimPortOptions portOptions;
  portOptions.paceBaud = paced ? 115200 : 0;  // the model switches to 57600 for the wake-up
  portOptions.bitsPerByte = 10;
  ol::sim::TerminalModel model(portOptions, options);
  model.Port().RecordTimeline(true);
  ol::SerialComm port;
  if (!StartAndOpen(model, port, res.problem)) return res;
  BenchView view;
  ol::DownloadJob job = set.job;

  const double cpu0 = ThreadCpuSeconds();
  const int rc = ol::RunDownloadWorker(job, view, port);
  const Clock::time_point end = Clock::now();
  res.cpuSeconds = ThreadCpuSeconds() - cpu0;
  port.Close();

  model.WaitForEndedSessions(1, 5000);
  model.Stop();
  if (rc != 0) {
    res.problem = "download failed: " + view.LastStatus();
    return res;
  }
  const auto sessions = model.Sessions();
  if (sessions.empty() || !sessions.front().completed) {
    res.problem = "the terminal did not see a complete download";
    return res;
  }
  for (const auto& m : sessions.front().modules) {
    auto it = set.expected.find(m.entry.name);
    if (!m.crcOk || it == set.expected.end() || it->second != m.image) {
      res.problem = "image of " + m.entry.name + " differs from its file";
      return res;
    }
  }
  if (sessions.front().modules.size() != set.expected.size()) {
    res.problem = "the terminal received a different number of modules";
    return res;
  }

  // Where the time went, from the terminal's side of the pty.
  const std::vector<uint8_t> rx = model.Received();
  const std::vector<SimPort::TimelineEntry> timeline = model.Port().Timeline();
  uint64_t rxTotal = 0, txTotal = 0;
  for (const auto& e : timeline) (e.fromDevice ? txTotal : rxTotal) += e.count;
  if (rxTotal != rx.size() || timeline.empty()) {
    res.problem = "timeline and received record disagree";
    return res;
  }
  const long hq = HandshakeEnd(rx);
  if (hq < 0) {
    res.problem = "no handshake found in the received bytes";
    return res;
  }
  // Arrival of the handshake's 'Q'; everything after it is the session proper.
  Clock::time_point handshakeEnd{};
  size_t firstSessionEntry = timeline.size();
  for (size_t i = 0; i < timeline.size(); ++i) {
    const auto& e = timeline[i];
    if (!e.fromDevice && e.offset <= static_cast<uint64_t>(hq) && static_cast<uint64_t>(hq) < e.offset + e.count) {
      handshakeEnd = e.at;
      firstSessionEntry = i + 1;
      break;
    }
  }
  Clock::time_point firstByte{};
  for (const auto& e : timeline)
    if (!e.fromDevice) {
      firstByte = e.at;
      break;
    }
  uint64_t sessionBytes = rxTotal - static_cast<uint64_t>(hq) - 1;
  for (const auto& e : timeline)
    if (e.fromDevice && e.at > handshakeEnd) sessionBytes += e.count;

  // The host's turnaround runs from the terminal's last written piece to the host's
  // next byte reaching the pty. The terminal's runs from the moment the host's last
  // byte became visible to it (its arrival, or on a paced line the end of its wire
  // time) to the start of the terminal's next written piece.
  const auto byteTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(paced ? kBitsPerByte / kLineBaud : 0.0));
  std::vector<double> hostTurn, terminalTurn;
  Clock::time_point visibleEnd{};  // when the host's bytes so far are all visible
  for (size_t i = 0; i < timeline.size(); ++i) {
    const auto& cur = timeline[i];
    const bool counted = i >= firstSessionEntry && i > 0 && timeline[i - 1].fromDevice != cur.fromDevice;
    if (!cur.fromDevice) {
      if (counted)
        hostTurn.push_back(std::chrono::duration<double, std::micro>(cur.at - timeline[i - 1].at).count());
      visibleEnd = std::max(visibleEnd, cur.at) + byteTime * cur.count;
    } else if (counted) {
      // A paced piece is handed over once its own wire time has passed: start of the piece.
      terminalTurn.push_back(
          std::chrono::duration<double, std::micro>(cur.at - byteTime * cur.count - visibleEnd).count());
    }
  }
  res.fromHost = rxTotal;
  res.fromTerminal = txTotal;
  res.wholeBytes = rxTotal + txTotal;
  res.sessionBytes = sessionBytes;
  res.wholeSeconds = Seconds(end - firstByte);
  res.sessionSeconds = Seconds(end - handshakeEnd);
  res.hostTurn = Summarise(std::move(hostTurn));
  res.terminalTurn = Summarise(std::move(terminalTurn));
  res.ok = true;
  return res;
}

struct ProbeResult {
  bool ok = false;
  std::string problem;
  double wallSeconds = 0, cpuSeconds = 0;
  size_t probes = 0;
};

ProbeResult RunProbe() {
  ProbeResult res;
  ol::sim::SimPortOptions portOptions;
  portOptions.paceBaud = 115200;
  ol::sim::TerminalModel model(portOptions, {});
  model.SetFault(ol::sim::TerminalModel::kFaultSilent, 1);
  ol::SerialComm port;
  if (!StartAndOpen(model, port, res.problem)) return res;
  const Clock::time_point start = Clock::now();
  BenchView view(start + std::chrono::seconds(kProbeSeconds));
  const double cpu0 = ThreadCpuSeconds();
  const bool connected = ol::ConnectTerminal(port, view);
  res.cpuSeconds = ThreadCpuSeconds() - cpu0;
  res.wallSeconds = Seconds(Clock::now() - start);
  port.Close();
  model.Stop();
  res.probes = model.Received().size();
  if (connected || view.LastStatus() != ol::kTextUserCancelled) {
    res.problem = "probing ended with \"" + view.LastStatus() + "\" instead of the stop request";
    return res;
  }
  res.ok = true;
  return res;
}

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  size_t kib = 512;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
      char* endp = nullptr;
      const long v = std::strtol(argv[++i], &endp, 10);
      if (*endp != 0 || v < 8 || v > 60 * 1024) {
        std::fprintf(stderr, "download_bench: --kib takes 8..61440\n");
        return 2;
      }
      kib = static_cast<size_t>(v);
    } else {
      std::fprintf(stderr, "usage: download_bench [--kib N]\n");
      return 2;
    }
  }

  ol::sim::test::TempFolder home;  // the data folder: History/Test.dat of the link layer goes there
  if (home.Path().empty()) {
    std::fprintf(stderr, "download_bench: cannot make a temporary folder\n");
    return 1;
  }
  setenv("ORCHARDLINE_HOME", home.Path().c_str(), 1);
  ol::ResetAppDirectoryCache();

  ModuleSet set;
  std::string error;
  if (!MakeModuleSet(home.Path(), kib, set, error)) {
    std::fprintf(stderr, "download_bench: %s\n", error.c_str());
    return 1;
  }
  bool allPass = true;
  std::printf("Module set: %zu modules, %llu bytes of images (%zu KiB)\n\n", set.job.files.size(),
              static_cast<unsigned long long>(set.imageBytes), kib);

  // 1. Paced.
  std::printf("1. Paced line (wake-up 57600, then 115200 baud, 10 bits per byte); wire time = bytes x 10 / 115200\n");
  std::printf("   %-6s %-8s %10s %12s %10s %10s %7s  %s\n", "L", "window", "bytes", "wire s", "elapsed s",
              "overhead", "ratio", "target <= 1.10");
  std::vector<std::pair<uint16_t, SessionResult>> paced;
  for (uint16_t frameSize : {uint16_t{1280}, uint16_t{512}}) {
    std::fflush(stdout);
    SessionResult r = RunSession(set, frameSize, true);
    if (!r.ok) {
      std::printf("   %-6u FAIL: %s\n", frameSize, r.problem.c_str());
      allPass = false;
      continue;
    }
    const struct {
      const char* name;
      uint64_t bytes;
      double elapsed;
    } windows[] = {{"whole", r.wholeBytes, r.wholeSeconds}, {"session", r.sessionBytes, r.sessionSeconds}};
    for (const auto& w : windows) {
      const double wire = WireSeconds(w.bytes);
      const double ratio = w.elapsed / wire;
      const bool pass = ratio <= kRatioTarget;
      allPass = allPass && pass;
      std::printf("   %-6u %-8s %10llu %12.3f %10.3f %9.3fs %7.4f  %s\n", frameSize, w.name,
                  static_cast<unsigned long long>(w.bytes), wire, w.elapsed, w.elapsed - wire, ratio, Verdict(pass));
    }
    paced.emplace_back(frameSize, std::move(r));
  }
  for (const auto& [frameSize, r] : paced)
    std::printf("   L=%u: %llu bytes from the host, %llu from the terminal; host turnarounds %zu (sum %.1f ms, "
                "median %.0f us), terminal turnarounds %zu (sum %.1f ms, median %.0f us)\n",
                frameSize, static_cast<unsigned long long>(r.fromHost), static_cast<unsigned long long>(r.fromTerminal),
                r.hostTurn.count, r.hostTurn.sumMs, r.hostTurn.medianUs, r.terminalTurn.count, r.terminalTurn.sumMs,
                r.terminalTurn.medianUs);

  // 2. Unpaced.
  std::printf("\n2. Unpaced pty: host CPU (RUSAGE_THREAD of the thread running the session) and host turnaround\n");
  std::printf("   %-6s %10s %10s %12s %14s %14s %12s %8s\n", "L", "elapsed s", "host CPU s", "CPU s/MiB",
              "turn median us", "turn p99 us", "turn max us", "turns");
  const double mib = static_cast<double>(set.imageBytes) / (1024.0 * 1024.0);
  for (uint16_t frameSize : {uint16_t{1280}, uint16_t{512}}) {
    std::fflush(stdout);
    SessionResult r = RunSession(set, frameSize, false);
    if (!r.ok) {
      std::printf("   %-6u FAIL: %s\n", frameSize, r.problem.c_str());
      allPass = false;
      continue;
    }
    std::printf("   %-6u %10.3f %10.3f %12.3f %14.0f %14.0f %12.0f %8zu\n", frameSize, r.wholeSeconds, r.cpuSeconds,
                r.cpuSeconds / mib, r.hostTurn.medianUs, r.hostTurn.p99Us, r.hostTurn.maxUs, r.hostTurn.count);
  }

  // 3. Probing.
  std::printf("\n3. Probing a terminal that never answers (%d s of ConnectTerminal)\n", kProbeSeconds);
  std::fflush(stdout);
  const ProbeResult p = RunProbe();
  if (!p.ok) {
    std::printf("   FAIL: %s\n", p.problem.c_str());
    allPass = false;
  } else {
    const double percent = 100.0 * p.cpuSeconds / p.wallSeconds;
    const bool pass = percent < kProbeCpuTargetPercent;
    allPass = allPass && pass;
    std::printf("   %zu probes in %.2f s, host CPU %.3f s = %.2f %% of a core   target < 2 %%  %s\n", p.probes,
                p.wallSeconds, p.cpuSeconds, percent, Verdict(pass));
  }

  std::printf("\n%s\n", allPass ? "All targets met." : "Some targets missed.");
  return allPass ? 0 : 1;
}
