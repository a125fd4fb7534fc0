// The programs as an operator or a production script runs them: orchardline-sim serving a
// device on a COM port of the ports folder, orchardline-cli finding and using it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DataDir.h"
#include "serial/SerialComm.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/ChildProcess.h"

namespace {

std::string Program(const char* name) { return ol::test::BuiltProgram(name); }

// The programs' texts and errors are what the tests read, so standard error is captured too.
class Child : public ol::test::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::string& home)
      : ChildProcess(args, Options{home, true}) {}
};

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
  ol::test::TempDir home_;
};

TEST_F(CliTest, SimulatedEchoDeviceIsListedAsItsComPortAndAnswersThroughSerialComm) {
  Child sim({Program("orchardline-sim"), "echo", "--com", "7"}, home_.dir());
  const std::string first = sim.ReadLine();  // "<slave> <link>"
  ASSERT_FALSE(first.empty());
  const std::string slave = first.substr(0, first.find(' '));

  Child ports({Program("orchardline-cli"), "ports"}, home_.dir());
  const std::string listing = ports.ReadAll();
  EXPECT_EQ(ports.Wait(5000), 0);
  EXPECT_NE(listing.find("COM7 " + slave + "\n"), std::string::npos) << listing;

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

TEST_F(CliTest, DownloadCommandPutsTheDemonstrationModulesIntoTheSimulatedTerminal) {
  const std::string install = home_ / "install";
  Child demo({Program("orchardline-sim"), "make-demo", install}, home_.dir());
  std::vector<std::string> moduleFiles;
  for (std::string line = demo.ReadLine(); !line.empty(); line = demo.ReadLine()) {
    const std::string prefix = "module file: ";
    if (line.rfind(prefix, 0) == 0) moduleFiles.push_back(line.substr(prefix.size()));
  }
  ASSERT_EQ(demo.Wait(5000), 0);
  ASSERT_FALSE(moduleFiles.empty());

  std::vector<std::string> args = {Program("orchardline-cli"), "download", "--port", "COM9",
                                   "--install-path", install};
  args.insert(args.end(), moduleFiles.begin(), moduleFiles.end());
  {
    // No device on COM9 yet: the port cannot be opened and the run fails.
    Child early(args, home_.dir());
    const std::string texts = early.ReadAll();
    EXPECT_EQ(early.Wait(5000), 1);
    EXPECT_NE(texts.find("串口打开失败!可能被其他进程占用."), std::string::npos) << texts;
  }

  Child terminal({Program("orchardline-sim"), "terminal", "--demo", "--com", "9"}, home_.dir());
  ASSERT_FALSE(terminal.ReadLine().empty());

  Child cli(args, home_.dir());
  const std::string texts = cli.ReadAll();
  EXPECT_EQ(cli.Wait(30000), 0) << texts;
  EXPECT_NE(texts.find("正在连接POS..."), std::string::npos) << texts;
  EXPECT_NE(texts.find("正在下装文件..."), std::string::npos) << texts;
  // The simulator reports each completed session on a line of its own.
  EXPECT_FALSE(terminal.ReadLine().empty());
}

TEST_F(CliTest, UsageErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{}, 2},
      {{"no-such-command"}, 2},
      {{"download", "--port"}, 2},
      {{"download", "--bogus", "x"}, 2},
      {{"eeprom", "--port", "COM1"}, 2},
      {{"ports", "extra"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {Program("orchardline-cli")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child cli(args, home_.dir());
    cli.ReadAll();
    EXPECT_EQ(cli.Wait(5000), c.exitCode) << (c.args.empty() ? "(no arguments)" : c.args[0]);
  }
}

}  // namespace
