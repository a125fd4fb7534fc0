/*
 * Tests RunCpldPlayer, which starts the player found under a tool directory on a .vme file and
 * decides pass or fail from the player's captured output rather than from its exit code. Each test
 * gets its own temporary root: a tool folder holding an executable copy of FAKE_CPLD_PLAYER, and
 * .vme scripts written by Vme whose lines drive what the player prints, how long it runs and how
 * much it outputs. The tests also cover the time limit, a stop token, output capped at
 * kCpldOutputLimit, a tool directory read from settings, and the command-line program's cpld
 * command.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "console/Cpld.h"
#include "platform/ChildProcess.h"
#include "platform/DataDir.h"
#include "platform/Settings.h"
#include "platform/StopToken.h"

namespace fs = std::filesystem;
using namespace ol::console;

namespace {

// A tool folder with the stand-in player at its place, and a folder for .vme files.
class CpldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes and consecutive tests out of
    // each other's folders.
    root_ = fs::temp_directory_path() / ("cpld_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left behind.
    fs::remove_all(root_);
    tool_ = root_ / "ispVM System";  // a blank in the tool's folder too
    fs::create_directories(tool_ / "ispVMEmbedded/Version12");
    // The copied player needs its execute bit; MissingToolOrPlayerFails removes it again to force
    // a start failure.
    fs::copy_file(FAKE_CPLD_PLAYER, tool_ / kCpldPlayerInTool);
    fs::permissions(tool_ / kCpldPlayerInTool, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, so the script is flushed and closed at the end of the statement,
  // before the player can read it; an existing file of the same name is overwritten.
  std::string Vme(const std::string& name, const std::string& script) {
    auto p = root_ / name;
    std::ofstream(p) << script;
    return p.string();
  }

  fs::path root_, tool_;
};

TEST_F(CpldTest, PlayerPathWithAndWithoutTrailingSeparator) {
  EXPECT_EQ(CpldPlayerPath("/opt/isp"), "/opt/isp/ispVMEmbedded/Version12/VME_usb");
  // A trailing separator on the tool directory is not doubled in the result.
  EXPECT_EQ(CpldPlayerPath("/opt/isp/"), "/opt/isp/ispVMEmbedded/Version12/VME_usb");
  // Only the file name is kept, with its blanks.
  EXPECT_EQ(CpldOpenedText("/home/a b/board 1.vme"), "打开<board 1.vme>文件");
}

TEST_F(CpldTest, ReportDecidesOutcome) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"echo Programming...\necho PASS!\n", kCpldPass},
      {"echo Programming...\nerr PASS!\n", kCpldPass},          // standard error counts too
      {"nul\necho PASS!\n", kCpldPass},                        // after the first zero byte
      {"echo PASS!\nnul\necho done\n", kCpldPass},             // before any zero byte
      {"echo FAIL!\n", kCpldNoPass},
      {"echo PAS\nexit 0\n", kCpldNoPass},
      {"echo PASS!\nexit 1\n", kCpldPass},                     // the report decides, not the code
  };
  // Every case rewrites the same x.vme before its run.
  for (const auto& c : cases) {
    auto run = RunCpldPlayer(tool_.string(), Vme("x.vme", c.script));
    EXPECT_EQ(run.code, c.code) << c.script << " output: " << run.output;
    EXPECT_FALSE(run.killed);
    // Comparing with 0 relies on kCpldPass being zero.
    EXPECT_STREQ(CpldOutcomeText(run.code), c.code == 0 ? kCpldPassed : kCpldFailed);
  }
}

TEST_F(CpldTest, PathWithBlanksAndShellCharactersPassedWhole) {
  // If the path went through a shell, the touch would create pwned in root_ or in the working
  // directory, so both places are checked.
  auto file = Vme("my board $(touch pwned) ; 'x\".vme", "echo PASS!\n");
  auto run = RunCpldPlayer(tool_.string(), file);
  EXPECT_EQ(run.code, kCpldPass) << run.output;
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(CpldTest, MissingToolOrPlayerFails) {
  auto file = Vme("x.vme", "echo PASS!\n");
  // An empty tool directory fails to start without running anything.
  auto none = RunCpldPlayer("", file);
  EXPECT_EQ(none.code, kCpldStartFailed);
  auto missing = RunCpldPlayer((root_ / "nowhere").string(), file);
  EXPECT_EQ(missing.code, kCpldStartFailed);
  EXPECT_NE(missing.error.find("nowhere"), std::string::npos) << missing.error;
  // The player still exists but is no longer executable.
  fs::permissions(tool_ / kCpldPlayerInTool, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RunCpldPlayer(tool_.string(), file).code, kCpldStartFailed);
}

TEST_F(CpldTest, PlayerPastTheLimitIsKilledAndItsOutputDecides) {
  for (const char* script : {"echo PASS!\nsleep 30000\n", "echo working\nsleep 30000\n"}) {
    auto t0 = std::chrono::steady_clock::now();
    // Both scripts sleep far past the 500 ms limit, so the run must be killed; whatever was
    // printed before the kill still decides the outcome.
    auto run = RunCpldPlayer(tool_.string(), Vme("slow.vme", script), {}, 500);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(run.killed);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(run.code == kCpldPass, std::string(script).find("PASS!") != std::string::npos);
  }
}

TEST_F(CpldTest, StopKillsThePlayer) {
  ol::StopSource stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto run = RunCpldPlayer(tool_.string(), Vme("slow.vme", "sleep 30000\n"), stop.Token());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  t.join();
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.code, kCpldNoPass);
  EXPECT_LT(ms, 5000);
}

TEST_F(CpldTest, OutputBeyondTheBufferIsDroppedWithoutBlockingThePlayer) {
  // 1 MB is far more than a pipe holds: a player blocked on a full pipe would be killed.
  auto run = RunCpldPlayer(tool_.string(), Vme("loud.vme", "flood 1048576\necho PASS!\n"));
  EXPECT_FALSE(run.killed);
  // The kept output is cut at exactly kCpldOutputLimit; the rest is read and dropped so the player
  // never blocks on a full pipe.
  EXPECT_EQ(run.output.size(), kCpldOutputLimit);
  EXPECT_EQ(run.code, kCpldNoPass);  // its "PASS!" came after the kept part
  auto early = RunCpldPlayer(tool_.string(), Vme("loud2.vme", "echo PASS!\nflood 1048576\n"));
  EXPECT_FALSE(early.killed);
  EXPECT_EQ(early.code, kCpldPass);

  // With a 100-byte limit, the 5000 flooded bytes leave 100 kept and 5000 - 100 = 4900 counted as
  // dropped.
  auto raw = ol::RunChild({(tool_ / kCpldPlayerInTool).string(), Vme("n.vme", "flood 5000\n")}, 100, 10000);
  EXPECT_EQ(raw.status, ol::ChildRun::Status::Exited);
  EXPECT_EQ(raw.output, std::string(100, 'x'));
  EXPECT_EQ(raw.dropped, 4900u);
}

TEST_F(CpldTest, ToolDirectoryFromSettings) {
  auto home = root_ / "home";
  fs::create_directories(home);
  // Settings are read from home until the pin is cleared at the end; before any write, the tool
  // directory is empty.
  ol::PinAppDirectory(home.string() + "/");
  EXPECT_EQ(CpldToolDirectory(), "");
  ASSERT_TRUE(ol::WriteSetting("Cpld", "ToolDirectory", tool_.string()));
  EXPECT_EQ(CpldToolDirectory(), tool_.string());
  EXPECT_EQ(RunCpldPlayer(CpldToolDirectory(), Vme("x.vme", "echo PASS!\n")).code, kCpldPass);
  ol::PinAppDirectory("");
}

}  // namespace

#include "tests/support/ChildProcess.h"

namespace {

TEST_F(CpldTest, CommandLine) {
  auto home = root_ / "home";
  fs::create_directories(home);
  // The child program finds this settings file through ORCHARDLINE_HOME, which it inherits from
  // this process.
  std::ofstream(home / "orchardline.ini") << "[Cpld]\nToolDirectory=" << tool_.string() << "\n";
  ::setenv("ORCHARDLINE_HOME", home.c_str(), 1);
  auto cli = ol::test::BuiltProgram("orchardline-cli");
  // 1 << 16 is a 65536-byte output limit; 20000 is the limit in milliseconds.
  auto pass = ol::RunChild({cli, "cpld", "--quiet", Vme("a b.vme", "echo PASS!\n")}, 1 << 16, 20000);
  auto fail = ol::RunChild({cli, "cpld", "--quiet", Vme("c.vme", "echo FAIL\n")}, 1 << 16, 20000);
  ::setenv("ORCHARDLINE_HOME", (root_ / "empty").c_str(), 1);
  auto none = ol::RunChild({cli, "cpld", "--quiet", Vme("d.vme", "echo PASS!\n")}, 1 << 16, 20000);
  ::unsetenv("ORCHARDLINE_HOME");
  EXPECT_EQ(pass.exitCode, 0) << pass.output;
  EXPECT_EQ(pass.output, "进行CPLD文件下装, 请稍候...\nPASS!\nCPLD下载成功!\n");
  EXPECT_EQ(fail.exitCode, 1) << fail.output;
  EXPECT_NE(fail.output.find("CPLD下载失败!"), std::string::npos);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.output.find(kCpldNotInstalled), std::string::npos) << none.output;
}

}  // namespace
