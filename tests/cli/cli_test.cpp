// The programs as an operator or a production script runs them: orchardline-sim serving
// devices on COM ports of the ports folder, orchardline-cli finding and using them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/DataDir.h"
#include "platform/Version.h"
#include "serial/SerialComm.h"
#include "tests/cli/Program.h"
#include "tests/platform/temp_dir.h"

namespace {

using ol::test::Program;

std::string Built(const char* name) { return ol::test::BuiltProgram(name); }

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORCHARDLINE_HOME", home_.dir().c_str(), 1);
    ol::ResetAppDirectoryCache();
  }
  void TearDown() override {
    unsetenv("ORCHARDLINE_HOME");
    ol::ResetAppDirectoryCache();
  }

  std::unique_ptr<Program> Run(const std::string& program, const std::vector<std::string>& args,
                               bool stderrTty = false) {
    std::vector<std::string> argv = {Built(program.c_str())};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Program>(argv, Program::Options{{{"ORCHARDLINE_HOME", home_.dir()}}, stderrTty});
  }
  std::unique_ptr<Program> Cli(const std::vector<std::string>& args, bool stderrTty = false) {
    return Run("orchardline-cli", args, stderrTty);
  }

  // A simulated terminal on COM<com>; extra: its options (faults, firmware version).
  std::unique_ptr<Program> Terminal(int com, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"terminal", "--demo", "--com", std::to_string(com)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto t = Run("orchardline-sim", args);
    EXPECT_TRUE(t->WaitFor("\n", 10000)) << "the simulated terminal on COM" << com << " did not start";
    return t;
  }

  // The demonstration installation; returns its module files.
  std::vector<std::string> MakeDemo() {
    auto demo = Run("orchardline-sim", {"make-demo", install_});
    EXPECT_EQ(demo->Finish(10000), 0) << demo->Err();
    std::vector<std::string> files;
    const std::string prefix = "module file: ";
    size_t at = 0;
    const std::string& out = demo->Out();
    while ((at = out.find(prefix, at)) != std::string::npos) {
      at += prefix.size();
      files.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_FALSE(files.empty());
    return files;
  }

  std::vector<std::string> DownloadArgs(const std::vector<std::string>& ports, const std::vector<std::string>& files,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"download"};
    for (const auto& p : ports) args.insert(args.end(), {"--port", p});
    args.push_back("--install-path=" + install_);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.insert(args.end(), files.begin(), files.end());
    return args;
  }

  ol::test::TempDir home_;
  std::string install_ = home_ / "install";
};

TEST_F(CliTest, SimulatedEchoDeviceIsListedAsItsComPortAndAnswersThroughSerialComm) {
  auto sim = Run("orchardline-sim", {"echo", "--com", "7"});
  ASSERT_TRUE(sim->WaitFor("\n", 10000));
  const std::string slave = sim->Out().substr(0, sim->Out().find(' '));

  auto ports = Cli({"ports"});
  EXPECT_EQ(ports->Finish(10000), 0);
  EXPECT_NE(ports->Out().find("COM7 " + slave + "\n"), std::string::npos) << ports->Out();

  // The pages open ports by number; the number resolves through the ports folder.
  ol::SerialComm port;
  port.SetPort(7);
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(port.Setup());
  ASSERT_TRUE(port.SetLine(115200));
  const uint8_t out[] = {0x02, 0x01, 0x00, 'Q', 0xAD, 0x03};
  EXPECT_EQ(port.WriteData(out, sizeof out), static_cast<int>(sizeof out));
  uint8_t in[sizeof out] = {};
  EXPECT_EQ(port.ReadData(in, sizeof in, 1000), static_cast<int>(sizeof in));
  EXPECT_EQ(0, memcmp(in, out, sizeof out));
  port.Close();
}

TEST_F(CliTest, HelpVersionOptionFormsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stdoutHas;  // "" for nothing expected
    const char* stderrHas;
  };
  const std::string version = std::string("orchardline-cli ") + ol::kVersion + "\n";
  const Case cases[] = {
      // Help and version on standard output, exit 0.
      {{"--help"}, 0, "130", ""},
      {{"-h"}, 0, "commands:", ""},
      {{"download", "--help"}, 0, "--port PORT", ""},
      {{"download", "--port", "COM3", "-h", "x.bin"}, 0, "--loop", ""},
      {{"help", "eeprom"}, 0, "--count N", ""},
      {{"ports", "--help"}, 0, "usage: orchardline-cli ports", ""},
      {{"--version"}, 0, version.c_str(), ""},
      // Usage errors: exit 2 with the reason on standard error.
      {{}, 2, "", "usage:"},
      {{"no-such-command"}, 2, "", "unknown command 'no-such-command'"},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"download", "--port"}, 2, "", "--port needs a value"},
      {{"download", "--bogus", "x"}, 2, "", "unknown option --bogus"},
      {{"download", "--port=COM3", "-x", "a.bin"}, 2, "", "unknown option -x"},
      {{"download", "--port=COM3", "--recovery=yes"}, 2, "", "--recovery takes no value"},
      {{"download", "--port", "COM3", "--port=COM3", "a.bin"}, 2, "", "COM3 is given twice"},
      {{"download", "a.bin"}, 2, "", "--port is required"},
      {{"eeprom", "--port", "COM1"}, 2, "", "exactly one image file"},
      {{"eeprom", "--port", "COM1", "--port", "COM2", "a.C02"}, 2, "", "--port given twice"},
      {{"eeprom", "--port=COM1", "--count=0", "a.C02"}, 2, "", "--count needs a number"},
      {{"ports", "extra"}, 2, "", "no arguments expected"},
      // After "--" an argument that looks like an option is a file name: it is read
      // (and here missing), which is a failure, not a usage error.
      {{"download", "--port=COM3", "--", "--bogus.bin"}, 1, "读取--bogus.bin文件失败!", "读取--bogus.bin文件失败!"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line.empty() ? "(no arguments)" : line);
    auto cli = Cli(c.args);
    EXPECT_EQ(cli->Finish(10000), c.exitCode);
    EXPECT_NE(cli->Out().find(c.stdoutHas), std::string::npos) << cli->Out();
    EXPECT_NE(cli->Err().find(c.stderrHas), std::string::npos) << cli->Err();
    if (c.exitCode == 0) EXPECT_EQ(cli->Err(), "");
    if (c.exitCode == 2) EXPECT_EQ(cli->Out(), "");
  }
}

TEST_F(CliTest, DownloadPutsTheDemonstrationModulesIntoTheSimulatedTerminal) {
  const auto files = MakeDemo();
  {
    // No device on COM9 yet: the port cannot be opened and the run fails with the reason.
    // A module named twice: the later file replaces the earlier one, with a note.
    std::vector<std::string> twice = files;
    twice.push_back(files.front());
    auto early = Cli(DownloadArgs({"COM9"}, twice));
    EXPECT_EQ(early->Finish(10000), 1);
    EXPECT_NE(early->Err().find("的文件已经存在, 已覆盖: " + files.front()), std::string::npos) << early->Err();
    EXPECT_NE(early->Out().find("COM9: failed: 串口打开失败!可能被其他进程占用."), std::string::npos) << early->Out();
    EXPECT_NE(early->Err().find("串口打开失败!可能被其他进程占用."), std::string::npos) << early->Err();
  }

  auto terminal = Terminal(9);
  auto cli = Cli(DownloadArgs({"COM9"}, files));
  ASSERT_EQ(cli->Finish(60000), 0) << cli->Out() << cli->Err();
  const std::string& out = cli->Out();
  EXPECT_NE(out.find("正在连接POS...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("正在下装文件...\n"), std::string::npos) << out;
  // One result line ends the run; nothing on standard error, and no progress line
  // where standard error is not a terminal.
  const size_t last = out.rfind('\n', out.size() - 2);
  EXPECT_EQ(out.substr(last + 1).rfind("COM9: done: terminal downloaded in ", 0), 0u) << out;
  EXPECT_EQ(cli->Err(), "");
  EXPECT_TRUE(terminal->WaitFor("session 1: download complete", 10000)) << terminal->Out();
}

TEST_F(CliTest, StationsRunSideBySideAndOneFailingStopsNoOther) {
  const auto files = MakeDemo();
  auto good = Terminal(9);
  auto old = Terminal(8, {"--version", "VER3.0"});  // refused: firmware too old
  // COM7: no device at all.
  auto cli = Cli(DownloadArgs({"COM9", "COM8", "COM7"}, files));
  EXPECT_EQ(cli->Finish(60000), 1) << cli->Out();
  const std::string& out = cli->Out();
  EXPECT_NE(out.find("COM9: 正在下装文件...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("COM8: 正在连接POS...\n"), std::string::npos) << out;
  EXPECT_EQ(cli->LineStarting("COM9: done: terminal downloaded in ").empty(), false) << out;
  EXPECT_EQ(cli->LineStarting("COM8: failed: "), "COM8: failed: 终端固件版本太低，请先更新软件!");
  EXPECT_NE(cli->LineStarting("COM7: failed: 串口打开失败!").find("COM7"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "download: 2 of 3 ports failed\n");
  // Failures also on standard error; the success is not there.
  EXPECT_NE(cli->Err().find("COM8: failed: 终端固件版本太低"), std::string::npos) << cli->Err();
  EXPECT_NE(cli->Err().find("COM7: failed: "), std::string::npos) << cli->Err();
  EXPECT_EQ(cli->Err().find("COM9"), std::string::npos) << cli->Err();
  EXPECT_TRUE(good->WaitFor("session 1: download complete", 10000)) << good->Out();
  EXPECT_TRUE(old->WaitFor("session 1: ", 10000)) << old->Out();
}

TEST_F(CliTest, EightStationsAtOnceAllSucceed) {
  const auto files = MakeDemo();
  std::vector<std::unique_ptr<Program>> terminals;
  std::vector<std::string> ports;
  for (int com = 11; com <= 18; ++com) {
    terminals.push_back(Terminal(com));
    ports.push_back("COM" + std::to_string(com));
  }
  auto cli = Cli(DownloadArgs(ports, files));
  ASSERT_EQ(cli->Finish(120000), 0) << cli->Out() << cli->Err();
  for (const auto& p : ports) EXPECT_FALSE(cli->LineStarting(p + ": done: ").empty()) << p << "\n" << cli->Out();
  EXPECT_EQ(cli->Out().substr(cli->Out().rfind('\n', cli->Out().size() - 2) + 1), "download: all 8 ports done\n");
  for (auto& t : terminals) EXPECT_TRUE(t->WaitFor("session 1: download complete", 10000)) << t->Out();
}

// An interrupt stops the run through the stop request: the waiting read wakes, the
// session ends at its check point, and the program exits 130 with its result lines.
TEST_F(CliTest, InterruptStopsEveryStationAndExits130) {
  const auto files = MakeDemo();
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> ports;
    bool tty;
    bool quiet;
  };
  const Case cases[] = {
      {"SIGINT, one port, progress line on a terminal", SIGINT, {"COM9"}, true, false},
      {"SIGTERM, two ports", SIGTERM, {"COM9", "COM8"}, false, false},
      {"SIGINT, --quiet on a terminal", SIGINT, {"COM9"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Program>> silent;
    for (const auto& p : c.ports) silent.push_back(Terminal(std::stoi(p.substr(3)), {"--fault", "silent=1"}));
    auto cli = Cli(DownloadArgs(c.ports, files, c.quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{}),
                   c.tty);
    for (const auto& p : c.ports) {
      const std::string connecting = (c.ports.size() > 1 ? p + ": " : std::string()) + "正在连接POS...";
      ASSERT_TRUE(cli->WaitFor(connecting, 10000)) << cli->Out();
    }
    // A few unanswered probes (100 ms each) so that the probe count is drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const auto t0 = std::chrono::steady_clock::now();
    cli->Signal(c.signal);
    const int code = cli->Finish(10000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(code, 130) << cli->Out() << cli->Err();
    EXPECT_LT(ms, 2000) << "the stop took " << ms << " ms";  // generous: a probe waits 100 ms
    for (const auto& p : c.ports)
      EXPECT_EQ(cli->LineStarting(p + ": stopped"), p + ": stopped: 0 terminals downloaded") << cli->Out();
    EXPECT_NE(cli->Out().find("用户取消操作!"), std::string::npos);
    if (c.tty && !c.quiet) {
      EXPECT_NE(cli->Err().find("\r\033[K"), std::string::npos) << cli->Err();
      EXPECT_NE(cli->Err().find("probing "), std::string::npos) << cli->Err();
    } else {
      EXPECT_EQ(cli->Err().find("\r\033[K"), std::string::npos) << cli->Err();
      EXPECT_EQ(cli->Err().find("probing"), std::string::npos) << cli->Err();
    }
  }
}

// --loop serves terminal after terminal; the interrupt during the countdown ends the run
// with the count of terminals served.
TEST_F(CliTest, LoopCountsTheTerminalsServedUntilInterrupted) {
  const auto files = MakeDemo();
  auto terminal = Terminal(9);
  auto cli = Cli(DownloadArgs({"COM9"}, files, {"--loop"}));
  ASSERT_TRUE(cli->WaitFor("下装成功! 过 10 秒后将重新开始..", 30000)) << cli->Out();
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Finish(10000), 130) << cli->Out();
  EXPECT_EQ(cli->LineStarting("COM9: "), "COM9: stopped: 1 terminal downloaded") << cli->Out();
  EXPECT_TRUE(terminal->WaitFor("session 1: download complete", 10000)) << terminal->Out();
}

}  // namespace
