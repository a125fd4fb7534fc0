// parallel_stations_bench: a whole line at one PC. orchardline-cli serves N simulated
// terminals at once (one station per port), each paced like the real line.
//
//   parallel_stations_bench [--stations N] [--kib K] [--cli PATH]
//     N: terminals (8), K: size of the module each receives in KiB (256),
//     PATH: the orchardline-cli to run (default: the one of this build).
//
// The terminals are models on ptys in this process (wake-up at 57600, then 115200 baud,
// 10 bits a byte both ways), published as COM21.. in a scratch data folder. The program
// runs as a child: `orchardline-cli download --port COM21 ... --quiet -- MODULE`.
// Measured:
//   per terminal  its elapsed time, from the first byte of the tool reaching it to the
//                 end of the last byte exchanged, against the wire time of every byte
//                 exchanged in both directions (bytes x 10 / 115200 s). Target: at most
//                 1.10 for each terminal.
//   host CPU      the child's user and system time (wait4) over its wall time, divided
//                 by the number of terminals: the share of one core each terminal costs.
//                 Target: under 5 %.
// Every terminal must have received the module byte for byte. Prints a table and
// PASS/FAIL per target; exits 1 when a target is missed or a download went wrong, 2 on
// a usage error.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniProfile.h"
#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"
#include "tests/sim/SlaveEnd.h"  // TempFolder

namespace {

using Clock = std::chrono::steady_clock;
using ol::sim::SimPort;

constexpr double kLineBaud = 115200.0;
constexpr double kBitsPerByte = 10.0;
constexpr double kRatioTarget = 1.10;
constexpr double kCpuTargetPercent = 5.0;
constexpr int kFirstCom = 21;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double WireSeconds(uint64_t bytes) { return static_cast<double>(bytes) * kBitsPerByte / kLineBaud; }

std::string DefaultCli() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "orchardline-cli").string();
}

// Elapsed time of one terminal's exchange and the bytes in it, from its port's timeline.
// A piece from the tool is wholly visible one byte time per byte after it arrives; a
// piece from the terminal is stamped when its last byte left.
bool Exchange(const std::vector<SimPort::TimelineEntry>& timeline, double& seconds, uint64_t& bytes) {
  const auto byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBitsPerByte / kLineBaud));
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  bytes = 0;
  for (const auto& e : timeline) {
    bytes += e.count;
    if (!e.fromDevice) first = std::min(first, e.at);
    last = std::max(last, e.fromDevice ? e.at : e.at + byteTime * e.count);
  }
  if (bytes == 0 || first == Clock::time_point::max()) return false;
  seconds = Seconds(last - first);
  return true;
}

int Usage(const char* why) {
  std::fprintf(stderr, "parallel_stations_bench: %s\nusage: parallel_stations_bench [--stations N] [--kib K] [--cli PATH]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int stations = 8;
  long kib = 256;
  std::string cli = DefaultCli();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage("an option needs a value");
    if (a == "--stations") {
      stations = std::atoi(argv[++i]);
      if (stations < 1 || stations > 64) return Usage("--stations needs 1 to 64");
    } else if (a == "--kib") {
      kib = std::atol(argv[++i]);
      if (kib < 1 || kib > 16384) return Usage("--kib needs 1 to 16384");
    } else if (a == "--cli") {
      cli = argv[++i];
    } else {
      return Usage("unknown option");
    }
  }

  ol::sim::test::TempFolder home;
  const std::string dir = home.Path();
  std::string error;
  // The module every terminal receives, and an installation whose base system package
  // sends nothing in download mode (its driver is not reported by the terminals).
  ol::sim::ModuleFileSpec spec;
  spec.kind = "APP";
  spec.name = "PayApp";
  spec.type = "Bench";
  spec.bodySize = static_cast<size_t>(kib) * 1024 - 256;
  spec.seed = 7;
  const std::vector<uint8_t> module = ol::sim::BuildModuleFile(spec);
  const std::string modulePath = dir + "/PayApp.APP";
  ol::sim::ModuleFileSpec drv;
  drv.kind = "DRV";
  drv.name = "PrinterDrv";
  drv.type = "Thermal";
  if (!ol::sim::WriteFileAtomic(modulePath, module, &error) ||
      !ol::sim::WriteFileAtomic(dir + "/base.pkg",
                                ol::sim::BuildBaseSystemPackage({{"NOVA-VEX32-DRV", "PrinterDrv", "Thermal", "01-00-03",
                                                                  ol::sim::BuildModuleFile(drv)}}),
                                &error) ||
      !ol::WriteProfileString(dir + "/DownloadConfig.ini", "CTLFile", "FileName", "base.pkg")) {
    std::fprintf(stderr, "parallel_stations_bench: cannot write the files: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<ol::sim::TerminalModel>> terminals;
  std::vector<std::string> args = {cli, "download", "--quiet", "--install-path", dir};
  for (int i = 0; i < stations; ++i) {
    ol::sim::SimPortOptions port;
    port.com = kFirstCom + i;
    port.portsDir = dir + "/ports/";
    port.paceBaud = 115200;  // the model itself switches to 57600 for the wake-up
    ol::sim::TerminalOptions options;
    options.frameSize = 1280;
    auto t = std::make_unique<ol::sim::TerminalModel>(port, options);
    t->Port().RecordTimeline(true);
    std::filesystem::create_directories(port.portsDir);
    if (!t->Start(&error)) {
      std::fprintf(stderr, "parallel_stations_bench: terminal %d: %s\n", i + 1, error.c_str());
      return 1;
    }
    args.insert(args.end(), {"--port", "COM" + std::to_string(port.com)});
    terminals.push_back(std::move(t));
  }
  args.insert(args.end(), {"--", modulePath});

  std::printf("parallel stations: %d terminals, %ld KiB module each, paced at 115200 baud\n", stations, kib);
  std::fflush(stdout);
  const std::string log = dir + "/cli.log";
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ORCHARDLINE_HOME", dir.c_str(), 1);
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(127);
    std::vector<char*> argvChild;
    for (auto& a : args) argvChild.push_back(a.data());
    argvChild.push_back(nullptr);
    execv(argvChild[0], argvChild.data());
    _exit(127);
  }
  // Bounded: three times the wire time of one module plus half a minute.
  const double bound = 3 * WireSeconds(module.size()) + 30;
  int status = 0;
  rusage usage{};
  bool ended = false;
  while (!ended && Seconds(Clock::now() - start) < bound) {
    ended = wait4(pid, &status, WNOHANG, &usage) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = Seconds(Clock::now() - start);
  if (!ended) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
    std::fprintf(stderr, "parallel_stations_bench: orchardline-cli did not end within %.0f s\n", bound);
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  bool pass = ended && exitCode == 0;
  std::printf("\n%-8s %10s %10s %10s %8s  %s\n", "port", "bytes", "wire s", "elapsed s", "ratio", "result");
  double worst = 0;
  for (int i = 0; i < stations; ++i) {
    auto& t = terminals[static_cast<size_t>(i)];
    t->WaitForEndedSessions(1, 5000);
    t->Stop();
    const auto sessions = t->Sessions();
    std::string result = "PASS";
    double seconds = 0;
    uint64_t bytes = 0;
    if (sessions.empty() || !sessions.front().completed || sessions.front().modules.size() != 1 ||
        sessions.front().modules.front().image != module) {
      result = "FAIL (the module did not arrive whole)";
    } else if (!Exchange(t->Port().Timeline(), seconds, bytes)) {
      result = "FAIL (no exchange recorded)";
    } else if (seconds / WireSeconds(bytes) > kRatioTarget) {
      result = "FAIL (over 1.10)";
    }
    const double ratio = bytes ? seconds / WireSeconds(bytes) : 0;
    worst = std::max(worst, ratio);
    pass = pass && result == "PASS";
    std::printf("COM%-5d %10llu %10.2f %10.2f %8.3f  %s\n", kFirstCom + i, static_cast<unsigned long long>(bytes),
                WireSeconds(bytes), seconds, ratio, result.c_str());
  }
  const double perTerminal = wall > 0 ? 100.0 * cpu / wall / stations : 0;
  const bool cpuOk = perTerminal < kCpuTargetPercent;
  pass = pass && cpuOk;
  std::printf("\norchardline-cli: exit %d, wall %.2f s, CPU %.3f s (%.2f %% of one core in all)\n", exitCode, wall, cpu,
              wall > 0 ? 100.0 * cpu / wall : 0.0);
  std::printf("worst ratio %.3f (target <= %.2f): %s\n", worst, kRatioTarget, worst <= kRatioTarget ? "PASS" : "FAIL");
  std::printf("host CPU per terminal %.3f %% of one core (target < %.1f %%): %s\n", perTerminal, kCpuTargetPercent,
              cpuOk ? "PASS" : "FAIL");
  if (exitCode != 0) {
    std::printf("\norchardline-cli's output:\n");
    std::fflush(stdout);
    if (FILE* f = std::fopen(log.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fclose(f);
    }
  }
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
