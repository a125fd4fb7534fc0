// orchardline-cli against files and ports that a factory floor throws at it: named pipes,
// a module swapped for a folder while the run waits for the terminal, a giant sparse OS
// package under a memory limit, empty and one-byte EEPROM images, ports that cannot be
// opened and a stale port link beside a live one. Each case ends with its text and exit
// status, and the simulated terminal is checked for what it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "platform/Result.h"
#include "platform/SerialDevice.h"
#include "sim/EepromModel.h"
#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Pacing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ol::sim::EepromModel;
using ol::sim::TerminalModel;

// The command line program, its standard output and error in a file, killed when it
// outlives its deadline. Everything the child does between fork and exec is safe in a
// process with other threads (the simulated devices run here).
class CliRun {
 public:
  struct Options {
    uint64_t addressSpaceLimit = 0;  // RLIMIT_AS of the child, 0: none
    uid_t uid = 0;                   // run as this user when not 0
    gid_t gid = 0;
  };

  CliRun(const std::vector<std::string>& args, const std::string& home, const Options& options) {
    outPath_ = home + "/cli-output-" + std::to_string(++counter_) + ".txt";
    std::vector<std::string> argStore = {ol::test::BuiltProgram("orchardline-cli")};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ORCHARDLINE_HOME=", 0) != 0) envStore.push_back(*e);
    envStore.push_back("ORCHARDLINE_HOME=" + home);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return;
    ::fchmod(out, 0666);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.addressSpaceLimit) {
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      }
      if (options.uid != 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0 || ::setuid(options.uid) != 0) _exit(126);
      }
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out);
  }
  ~CliRun() {
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() {
    Poll();
    return status_ == kRunning;
  }
  // The exit status (128 + signal when killed by one), or -1 when the program did not end
  // within the deadline (it is then killed).
  int Wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    if (status_ == kRunning && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return status_;
  }
  std::string Output() const {
    std::ifstream in(outPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static constexpr int kRunning = -2;
  void Poll() {
    if (pid_ <= 0 || status_ != kRunning) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  static inline int counter_ = 0;
  std::string outPath_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ol::sim::MakeDemoInstallation(home_ / "install", demo_, &error)) << error;
    ports_ = home_ / "ports";
    std::filesystem::create_directories(ports_);
  }
  std::unique_ptr<TerminalModel> StartTerminal(int com) {
    ol::sim::TerminalOptions options;  // OS 01-06-03 installed, 65535 frames, 16 MiB free
    auto model = std::make_unique<TerminalModel>(ol::sim::SimPortOptions{com, ports_}, options);
    std::string error;
    EXPECT_TRUE(model->Start(&error)) << error;
    return model;
  }
  std::vector<std::string> Download(const std::string& port, const std::string& file) const {
    return {"download", "--port", port, "--install-path", demo_.folder, file};
  }
  std::string ModuleFile(const std::string& name) const {
    ol::sim::ModuleFileSpec spec;
    spec.kind = "APP";
    spec.name = "HostileApp";
    spec.version = "01-06-09";
    const std::string path = home_ / name;
    WriteBytes(path, ol::sim::BuildModuleFile(spec));
    return path;
  }

  ol::test::TempDir home_;
  std::string ports_;
  ol::sim::DemoInstallation demo_;
};

// Files that must never reach the terminal's module list.
TEST_F(HostileFiles, DownloadEndsWithItsTextAndSendsNothing) {
  auto terminal = StartTerminal(9);
  ASSERT_TRUE(terminal->Running());

  const std::string fifo = home_ / "pipe.APP";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string swapped = ModuleFile("swapped.APP");
  // A sparse OS package of 3 GiB whose header is valid and newer than the terminal's.
  const std::string giant = home_ / "giant.ctl";
  {
    ol::sim::OsPackageSpec spec;
    spec.version = "01-06-05";
    spec.size = 256;
    WriteBytes(giant, ol::sim::BuildOsPackage(spec));
    ASSERT_EQ(::truncate(giant.c_str(), 3LL << 30), 0);
  }
  // The sanitizers reserve terabytes of address space.
  const uint64_t memoryLimit = ol::test::kSanitized ? 0 : 1ull << 30;

  struct Case {
    const char* what;
    std::string file;
    bool reachesTerminal;  // the run connects before the file is read again
    bool swapForFolder;    // the file becomes a folder while the run waits for the terminal
    uint64_t memoryLimit;
    std::string text;
  };
  const Case cases[] = {
      {"named pipe", fifo, false, false, 0, ol::ReadFileFailedText(fifo)},
      {"module swapped for a folder", swapped, true, true, 0, ol::kTextFileReadFailed + swapped},
      {"giant sparse package", giant, true, false, memoryLimit, ol::kTextTooManyFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t sessionsBefore = terminal->EndedSessions();
    terminal->Port().ClearReceived();
    terminal->SetFault(TerminalModel::kFaultSilent, c.swapForFolder ? 1 : 0);

    CliRun run(Download("COM9", c.file), home_.dir(), {c.memoryLimit});
    ASSERT_TRUE(run.Started());
    if (c.swapForFolder) {
      // Wake-up probes arriving: the file was listed and the run waits for the terminal.
      ASSERT_TRUE(WaitFor([&] { return terminal->Port().ReceivedCount() > 0; }, 10s)) << run.Output();
      std::filesystem::rename(c.file, c.file + ".moved");
      std::filesystem::create_directory(c.file);
      terminal->SetFault(TerminalModel::kFaultSilent, 0);
    }
    const int status = run.Wait(60s);
    const std::string out = run.Output();
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, c.text)) << out;
    if (!c.reachesTerminal) {
      EXPECT_EQ(terminal->Port().ReceivedCount(), 0u) << "the port was used";
      continue;
    }
    ASSERT_TRUE(terminal->WaitForEndedSessions(sessionsBefore + 1, 10000));
    const ol::sim::TerminalSession session = terminal->Sessions()[sessionsBefore];
    EXPECT_FALSE(session.moduleListReceived);
    EXPECT_TRUE(session.frameNumbers.empty());
    EXPECT_EQ(session.abortCode, 3);
  }
}

TEST_F(HostileFiles, EepromImagesEmptyRefusedOneByteSent) {
  EepromModel terminal(ol::sim::SimPortOptions{8, ports_});
  std::string error;
  ASSERT_TRUE(terminal.Start(&error)) << error;

  const std::string empty = home_ / "empty.C02";
  WriteBytes(empty, {});
  const std::string one = home_ / "one.C02";
  WriteBytes(one, {0x5A});
  const std::string fifo = home_ / "pipe.C64";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string file;
    int status;
    std::string text;
    std::vector<uint8_t> sent;  // the image the terminal took, empty: nothing received
  };
  const Case cases[] = {
      {empty, 1, ol::EmptyEepromImageText(empty), {}},
      {fifo, 1, ol::ReadFileFailedText(fifo), {}},
      {one, 0, "EEPROM映像下装: 1/1 成功", {0x5A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    terminal.Port().ClearReceived();
    const size_t before = terminal.Records().size();
    CliRun run({"eeprom", "--port", "COM8", "--count", "1", c.file}, home_.dir(), {});
    ASSERT_TRUE(run.Started());
    const int status = run.Wait(30s);
    const std::string out = run.Output();
    EXPECT_EQ(status, c.status) << out;
    EXPECT_TRUE(Contains(out, c.text)) << out;
    if (c.sent.empty()) {
      EXPECT_EQ(terminal.Port().ReceivedCount(), 0u);
      EXPECT_EQ(terminal.Records().size(), before);
      continue;
    }
    ASSERT_TRUE(terminal.WaitForRecords(before + 1, 5000));
    const ol::sim::EepromRecord record = terminal.Records()[before];
    EXPECT_TRUE(record.ok) << record.error;
    EXPECT_EQ(record.length, 1);
    EXPECT_EQ(record.image, c.sent);
    EXPECT_EQ(record.check, 0x5A);
  }
}

// Every port that cannot be opened names itself and the reason after the usual text.
TEST_F(HostileFiles, PortFailuresNameThePortAndTheReason) {
  auto terminal = StartTerminal(7);
  const std::string module = ModuleFile("module.APP");
  const std::string folder = home_ / "not-a-port";
  std::filesystem::create_directory(folder);
  // Another program holds COM7's device.
  ol::SerialDevice holder;
  ASSERT_TRUE(holder.Open(terminal->SlavePath()));

  const std::string failed = std::string(ol::kTextPortOpenFailed) + " ";
  const struct {
    std::string port;
    std::string reason;
  } cases[] = {
      {"COM5", "COM5: no device is present as COM5"},
      {"COM2000", "COM2000: not a port name"},
      {folder, folder + ": Is a directory"},
      {"/dev/null", "/dev/null: Inappropriate ioctl for device"},
      {"COM7", "COM7: " + terminal->SlavePath() + ": device busy: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    CliRun run(Download(c.port, module), home_.dir(), {});
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(20s), 1);
    const std::string out = run.Output();
    EXPECT_TRUE(Contains(out, failed + c.reason)) << out;
  }
  EXPECT_EQ(terminal->Port().ReceivedCount(), 0u);
}

// A port that the user may not open says how to get the right (tested as an unprivileged
// user on a pty that only its owner may open).
TEST_F(HostileFiles, PermissionDeniedPortNamesTheDialoutGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto terminal = StartTerminal(6);
  const std::string module = ModuleFile("module.APP");
  ASSERT_EQ(::chmod(terminal->SlavePath().c_str(), 0600), 0);
  // The unprivileged user must reach the data folder, the installation and the file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.dir())) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ::chmod(home_.dir().c_str(), 0755);

  CliRun run(Download("COM6", module), home_.dir(), {0, nobody->pw_uid, nobody->pw_gid});
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(20s), 1);
  const std::string out = run.Output();
  EXPECT_TRUE(Contains(out, std::string(ol::kTextPortOpenFailed) + " COM6: " + terminal->SlavePath() + ": " +
                                ol::kTextPortPermission))
      << out;
  EXPECT_EQ(terminal->Port().ReceivedCount(), 0u);
}

// A simulator that died left its COM9 link; the next one got the same pseudo-terminal as
// COM10. COM10 is listed and downloads; COM9 is listed nowhere and refuses with why.
TEST_F(HostileFiles, StaleLinkBesideALiveOne) {
  auto terminal = StartTerminal(10);
  const std::string stale = ports_ + "/COM9";
  ASSERT_EQ(::symlink(terminal->SlavePath().c_str(), stale.c_str()), 0);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  {
    CliRun ports({"ports"}, home_.dir(), {});
    ASSERT_EQ(ports.Wait(20s), 0);
    const std::string listing = ports.Output();
    EXPECT_TRUE(Contains(listing, "COM10 " + terminal->SlavePath() + "\n")) << listing;
    EXPECT_FALSE(Contains(listing, "COM9 ")) << listing;
  }
  {
    CliRun run(Download("COM9", ModuleFile("stale.APP")), home_.dir(), {});
    EXPECT_EQ(run.Wait(20s), 1);
    const std::string out = run.Output();
    EXPECT_TRUE(Contains(out, std::string(ol::kTextPortOpenFailed) + " COM9: the link COM9 is left over")) << out;
    EXPECT_EQ(terminal->Port().ReceivedCount(), 0u);
  }
  {
    CliRun run(Download("COM10", ModuleFile("live.APP")), home_.dir(), {});
    const int status = run.Wait(60s);
    EXPECT_EQ(status, 0) << run.Output();
    ASSERT_TRUE(terminal->WaitForCompletedDownloads(1, 10000));
    EXPECT_EQ(terminal->Images().count("HostileApp"), 1u);
  }
}

}  // namespace
