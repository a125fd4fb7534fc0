// orchardline-cli tim send / get against orchardline-sim's TIM terminal on a COM port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "support/ChildProcess.h"

namespace {

using ol::test::ChildProcess;
using ol::test::TempDir;

std::string Built(const char* name) { return ol::test::BuiltProgram(name); }

// Bytes are i * 7 + i / 253 cut to a char: i = 0 gives 0 and i = 1 gives 7, while i = 256 gives
// 1793, which is byte 1. So the sequence does not repeat every 256 bytes, and a shifted or dropped
// block shows up in the compare.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 253);
  return s;
}

class TimCliTest : public ::testing::Test {
 protected:
  // Starts orchardline-sim with its ports folder inside the test's home and with that home as
  // ORCHARDLINE_HOME, and drops its standard error. ReadLine blocks until the simulator's first
  // line or the end of its output, so an empty line means it ended before it was ready.
  std::unique_ptr<ChildProcess> Sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Built("orchardline-sim")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--ports-dir", home.dir() + "ports"});
    auto p = std::make_unique<ChildProcess>(argv, ChildProcess::Options{home.dir(), false});
    EXPECT_NE(p->ReadLine(), "") << "the simulator did not start";
    return p;
  }
  // Runs the command line to its end (bounded); its exit code, output in *out.
  int Cli(const std::vector<std::string>& args, std::string* out) {
    // Standard error is captured too, so refusal texts land in *out. The output is read to its end
    // before Wait, and a Wait that runs out after 20 s returns -1, which matches no expected code.
    std::vector<std::string> argv = {Built("orchardline-cli")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli(argv, ChildProcess::Options{home.dir(), true});
    *out = cli.ReadAll();
    return cli.Wait(20000);
  }
  TempDir home;
};

TEST_F(TimCliTest, SendMovesTheFilesByteForByte) {
  home.Mkdir("store");
  home.Write("a.bin", Pattern(20000));
  home.Write("b.txt", "3F00 A5\r\n");
  // The receiving terminal keeps each file it is sent in the store folder, named by its FID.
  auto sim = Sim({"tim", "--com", "61", "--tim-store", home / "store"});
  std::string out;
  EXPECT_EQ(Cli({"tim", "send", "--port", "COM61", "--quiet", "EF16=" + (home / "a.bin"), "ef1d=" + (home / "b.txt")}, &out), 0)
      << out;
  EXPECT_NE(out.find("下传TIM信息成功！"), std::string::npos) << out;
  // The text file is converted into TIMCard under its FID. The pairs "3F", "00", " A" and "5\r"
  // give 3F 00 0A 50, with the blank and the CR read as 0 half-bytes, and the lone LF is dropped.
  EXPECT_EQ(home.Read("TIMCard/EF1D.bin"), std::string("\x3F\x00\x0A\x50", 4));  // 9 characters, 4 bytes kept
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the simulator reports every 200 ms
  sim->Signal(SIGTERM);
  // ReadAll returns once the simulator closes its output as it exits, so the report is whole
  // before Wait reaps it.
  const std::string report = sim->ReadAll();
  EXPECT_EQ(sim->Wait(5000), 0);
  EXPECT_NE(report.find("tim session 1: completed, 2 files"), std::string::npos) << report;
  EXPECT_TRUE(home.Read("store/EF16.bin") == Pattern(20000));
  EXPECT_EQ(home.Read("store/EF1D.bin"), home.Read("TIMCard/EF1D.bin"));
  // The shipped table was written on first use.
  EXPECT_EQ(home.Read("TIMCard/TimCard.ini").size(), 324u);
}

TEST_F(TimCliTest, GetStoresTheTerminalsFiles) {
  home.Write("x.bin", Pattern(3000));
  home.Write("y.bin", "unknown fid");
  // C0DE is in no row of the default table, yet the get still stores it under its FID.
  auto sim = Sim({"tim-sender", "--com", "62", "--tim-file", "EF17=" + (home / "x.bin"), "--tim-file",
                  "C0DE=" + (home / "y.bin")});
  std::string out;
  EXPECT_EQ(Cli({"tim", "get", "--port", "COM62", "--quiet"}, &out), 0) << out;
  EXPECT_NE(out.find("获取TIM信息成功！"), std::string::npos) << out;
  EXPECT_TRUE(home.Read("TIMCard/EF17.bin") == Pattern(3000));
  EXPECT_EQ(home.Read("TIMCard/C0DE.bin"), "unknown fid");
}

TEST_F(TimCliTest, RefusalsAndUsage) {
  std::string out;
  EXPECT_EQ(Cli({"tim", "send", "--port", "COM63"}, &out), 1);  // no row has a path
  EXPECT_NE(out.find("请先打开TIM卡数据文件"), std::string::npos) << out;
  EXPECT_EQ(Cli({"tim", "send", "--port", "COM63", "EF16=" + (home / "missing.bin")}, &out), 1);
  EXPECT_NE(out.find("此文件路径无效!"), std::string::npos) << out;
  EXPECT_EQ(Cli({"tim", "get", "--port", "COM63"}, &out), 1);  // no such port
  EXPECT_NE(out.find("串口打开失败"), std::string::npos) << out;
  // An FID that the default table does not hold is a usage error with exit code 2. A missing file
  // is a refusal with exit code 1.
  EXPECT_EQ(Cli({"tim", "send", "--port", "COM63", "9999=/x"}, &out), 2);
  EXPECT_EQ(Cli({"tim", "put", "--port", "COM63"}, &out), 2);
  EXPECT_EQ(Cli({"tim", "get"}, &out), 2);
}

}  // namespace
