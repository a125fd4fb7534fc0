// orchardline-cli coretest against the simulated core board on a COM port of the test's
// own ports folder: a whole run read back from the day's workbook, serials from a file and
// from standard input, and the refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <future>
#include <memory>

#include "coretest/CoreTestWorkbook.h"
#include "platform/DataDir.h"
#include "sim/CoreBoardModel.h"
#include "tests/coretest/CoreTestFixtures.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/ChildProcess.h"

namespace {

using ol::coretest::test::Pad32;
using ol::test::ChildProcess;

constexpr int kSimCom = 902;
constexpr int kWaitMs = 20000;

// A line of the child's output, or "" when none came within ms (the child is then killed,
// so a fault fails the test instead of hanging it).
std::string ReadLineWithin(ChildProcess& child, int ms) {
  auto line = std::async(std::launch::async, [&] { return child.ReadLine(); });
  if (line.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout) child.Signal(SIGKILL);
  return line.get();
}

// Reads lines until one equals want; false when the output ends or ms pass first.
bool WaitForLine(ChildProcess& child, const std::string& want, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    const std::string line = ReadLineWithin(child, std::max(left, 1));
    if (line == want) return true;
    if (line.empty() && !child.Started()) return false;
  }
  return false;
}

std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return ol::coretest::WorkbookFileName(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

class CoreTestCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    ol::sim::SimPortOptions port;
    port.com = kSimCom;
    port.portsDir = home / "ports";
    board = std::make_unique<ol::sim::CoreBoardModel>(port, ol::coretest::test::PacedDemoBoardOptions());
    std::string error;
    ASSERT_TRUE(board->Start(&error)) << error;
  }
  void TearDown() override {
    board->Stop();
    ol::ResetAppDirectoryCache();
  }
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args) {
    args.insert(args.begin(), {ol::test::BuiltProgram("orchardline-cli"), "coretest"});
    return std::make_unique<ChildProcess>(args, ChildProcess::Options{home.dir(), true});
  }

  ol::test::TempDir home;
  std::unique_ptr<ol::sim::CoreBoardModel> board;
};

// The rows of a workbook's record sheet as texts, without the header.
std::vector<std::vector<std::string>> Rows(const std::string& path) {
  ol::coretest::WorkbookContent c;
  EXPECT_TRUE(ol::coretest::ReadWorkbookFile(path, c).ok());
  std::vector<std::vector<std::string>> rows;
  if (c.RecordSheet() < 0) return rows;
  const auto& s = c.sheets[static_cast<size_t>(c.RecordSheet())];
  for (int32_t r = 2; r <= s.LastRow(); ++r) {
    std::vector<std::string> row;
    for (int32_t col = 1; col <= 4; ++col) row.push_back(s.Text(r, col));
    rows.push_back(row);
  }
  return rows;
}

TEST_F(CoreTestCliTest, WholeBoardRunWithSerialsFromAFile) {
  home.Write("serials.txt", "2026121200007\r\n2026121200008\r\n");
  auto cli = Run({"--port", "COM902", "--serials", home / "serials.txt"});
  ASSERT_TRUE(WaitForLine(*cli, "串口已经打开!", kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the monitor clears the input as it starts
  board->PowerOn();
  const std::string rest = cli->ReadAll();  // ends when the command ends
  EXPECT_EQ(cli->Wait(kWaitMs), 0) << rest;
  EXPECT_NE(rest.find("当前序列号:CB0000000000"), std::string::npos) << rest;
  EXPECT_NE(rest.find("测试记录: "), std::string::npos) << rest;

  ASSERT_TRUE(board->WaitForRuns(1, kWaitMs));
  const auto runs = board->Runs();
  for (const auto& e : runs[0].errors) ADD_FAILURE() << "board: " << e;
  ASSERT_EQ(runs[0].serials.size(), 1u);
  EXPECT_EQ(runs[0].serials[0], Pad32("2026121200007"));

  // Row by row as the page records them; the time column holds each event's local time.
  const auto rows = Rows(home / ("History/" + Today()));
  const auto want = ol::coretest::test::DemoBoardRows("2026121200007", "");
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], want[i][0]) << "row " << i + 2;
    EXPECT_EQ(rows[i][1].size(), 8u) << "row " << i + 2;  // hh:mm:ss
    EXPECT_EQ(rows[i][2], want[i][2]) << "row " << i + 2;
    EXPECT_EQ(rows[i][3], want[i][3]) << "row " << i + 2;
  }
}

TEST_F(CoreTestCliTest, EmptyLineOnStandardInputKeepsTheBoardSerial) {
  const std::string cli = ol::test::BuiltProgram("orchardline-cli");
  ChildProcess sh({"/bin/sh", "-c", "printf '\\n' | exec '" + cli + "' coretest --port COM902"},
                  ChildProcess::Options{home.dir(), true});
  ASSERT_TRUE(WaitForLine(sh, "串口已经打开!", kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  board->PowerOn();
  const std::string rest = sh.ReadAll();
  EXPECT_EQ(sh.Wait(kWaitMs), 0) << rest;
  ASSERT_TRUE(board->WaitForRuns(1, kWaitMs));
  const auto runs = board->Runs();
  EXPECT_TRUE(runs[0].crReceived);
  EXPECT_TRUE(runs[0].serials.empty());
  const auto rows = Rows(home / ("History/" + Today()));
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "'" + Pad32("CB0000000000") + "'");  // the board's own serial
}

TEST_F(CoreTestCliTest, InterruptAndRefusals) {
  {
    auto cli = Run({"--port", "COM902"});
    ASSERT_TRUE(WaitForLine(*cli, "串口已经打开!", kWaitMs));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(kWaitMs), 130);
  }
  {
    auto cli = Run({});
    EXPECT_EQ(cli->Wait(kWaitMs), 2);
  }
  {
    auto cli = Run({"--port", "COM902", "--baud", "fast"});
    EXPECT_EQ(cli->Wait(kWaitMs), 2);
  }
  {
    auto cli = Run({"--port", "COM903"});
    const std::string out = cli->ReadAll();
    EXPECT_EQ(cli->Wait(kWaitMs), 1);
    EXPECT_NE(out.find("串口被占用! 请选择其他串口."), std::string::npos) << out;
  }
  {
    auto cli = Run({"--port", "COM902", "--serials", home / "missing.txt"});
    EXPECT_EQ(cli->Wait(kWaitMs), 1);
  }
}

}  // namespace
