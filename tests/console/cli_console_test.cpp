// orchardline-cli console against the simulated terminal's test program: its text in
// UTF-8, the requests answered with the given files, dial number and serial number, the
// configuration table by the handshake download followed by the 83XX test file
// download on the same port, the K420 check with and without its burn, and the end when
// the port goes away or on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "console/ConfigFiles.h"
#include "console/K420History.h"
#include "download/TerminalFiles.h"
#include "sim/BootFixtures.h"
#include "sim/ConsoleDownloadModel.h"
#include "sim/Fixtures.h"
#include "sim/K420Model.h"
#include "sim/RomLoaderModel.h"
#include "sim/TestProgramModel.h"
#include "tests/cli/Program.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LocalTime.h"

using namespace oltest;
using Model = ol::sim::TestProgramModel;
using Step = Model::Step;

// The checks below read the five records in step order: time, dial number, INI answer, serial
// number and the table sent on the configuration error. WaitForTool and Text leave no record.
TEST(ConsoleCli, ServesAWholeProgramAndEndsWhenThePortCloses) {
  TempFiles tmp;
  Bytes table(3000);
  // i*5+1 wraps at 256, so i=51 gives 0. The body has no long runs, so a shifted or cut copy fails
  // the byte comparisons below.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 5 + 1);
  const Bytes nova = MakePct(ol::console::kNovaTag, table, "T", "0102");
  const std::string config = tmp.Write("table.pct", nova);

  // Each Step is one request or action the simulated test program makes in turn. The CLI must
  // answer each one from the options given below.
  Model model({}, {{Step::WaitForTool, "", 30000},
                   {Step::Text, "请按键 中文\r\n"},
                   {Step::SetTime, ""},
                   {Step::SetPhone, ""},
                   {Step::DownIni, ""},
                   {Step::SetSerial, ""},
                   {Step::ConfigError, ""}});
  std::string err;
  ASSERT_TRUE(model.Start(&err)) << err;
  // The config file is a NOVA PCT. The checks show it answers both the INI request and the
  // configuration error.
  ol::test::ChildProcess cli({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", model.SlavePath(),
                              "--dial", "12345", "--config", config, "--serial-category", "VEX8330",
                              "--serial-version", "1.3A1", "--barcode", "B0001"},
                             ol::test::ChildProcess::Options{tmp.dir, true});
  // The program must finish its steps before the port goes away; unplugging earlier would end the
  // CLI with records still missing.
  ASSERT_TRUE(model.WaitDone(30000));
  // Removing the port is what ends the console loop, and the CLI then exits with 0.
  model.Unplug();
  const int code = cli.Wait(10000);
  const std::string out = cli.ReadAll();
  EXPECT_EQ(code, 0) << out;
  const auto records = model.Records();
  ASSERT_EQ(records.size(), 5u) << out;
  for (const auto& r : records) EXPECT_TRUE(r.ok) << r.what << ": " << r.error;
  // The dial number arrives exactly as given on the command line.
  EXPECT_EQ(std::string(records[1].data.begin(), records[1].data.end()), "12345");
  EXPECT_EQ(records[2].data, nova);
  // Only the first 9 bytes are fixed here: "S7" followed by the serial category.
  EXPECT_EQ(std::string(records[3].data.begin(), records[3].data.begin() + 9), "S7VEX8330");
  // This is a prefix comparison. The table buffer built from a NOVA file is padded past the file's
  // end, so the record may be longer than the file.
  EXPECT_TRUE(std::equal(nova.begin(), nova.end(), records[4].data.begin()));
  // The terminal's text is shown on the console converted to UTF-8.
  EXPECT_NE(out.find("请按键 中文"), std::string::npos) << out;
  EXPECT_NE(out.find("下装硬件序列化成功!"), std::string::npos) << out;
  EXPECT_NE(out.find("Tol: ( 1 Frames )"), std::string::npos) << out;
}

// Exit code 2 marks missing or unfitting options and 1 a port that cannot be opened. The 16-digit
// dial number gives 2 rather than 1, so options are checked before the port is opened.
TEST(ConsoleCli, UsageAndUnopenablePort) {
  TempFiles tmp;
  ol::test::ChildProcess none({ol::test::BuiltProgram("orchardline-cli"), "console"},
                              ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(none.Wait(10000), 2);
  ol::test::ChildProcess bad({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", "COM1020"},
                             ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(bad.Wait(10000), 1);
  ol::test::ChildProcess dial({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", "COM3", "--dial",
                               "0123456789012345"},
                              ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(dial.Wait(10000), 2);
}

namespace {

using ol::test::Program;

// Every console run gets --quiet, and ORCHARDLINE_HOME points at the test's folder. Files the
// command writes, such as History, land there.
std::unique_ptr<Program> Console(const std::string& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ol::test::BuiltProgram("orchardline-cli"), "console", "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Program>(argv, Program::Options{{{"ORCHARDLINE_HOME", home}}, false});
}

// An unclassifiable path fails the test but still returns the text of the empty field.
std::string ModuleName(const std::string& path) {
  ol::Classification c;
  EXPECT_TRUE(ol::ClassifyPath(path, c)) << path;
  return ol::FieldText(c.record.moduleName);
}

}  // namespace

// The download's outcome decides the console's text and the exit code: a module whose
// required system module is neither on the terminal nor in the list fails the download.
TEST(ConsoleCli, ConfigDownloadIsFollowedByTheTestFileDownloadOnTheConsolePort) {
  TempFiles tmp;
  ol::sim::DemoInstallation demo;
  std::string err;
  ASSERT_TRUE(ol::sim::MakeDemoInstallation(tmp.dir + "/install", demo, &err)) << err;
  const Bytes nova = MakePct(ol::console::kNovaTag, Bytes(1500, 0x5A), "T", "0102");
  const std::string config = tmp.Write("table.pct", nova);
  const std::string& payApp = demo.moduleFiles[0];  // needs a newer operating system than the terminal's
  const std::string& emv = demo.moduleFiles[1];
  const std::string& driver = demo.moduleFiles[2];
  struct Case {
    std::vector<std::string> files;
    bool succeeds;
  };
  // The first case lists files the terminal can take. The second adds payApp, whose system
  // requirement is unmet, so the whole download fails.
  const Case cases[] = {{{emv, driver}, true}, {{driver, payApp}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    ol::sim::TerminalOptions terminal;
    terminal.package = demo.terminal;
    // The terminal pauses, prints a self-test line and then reports the configuration error. The
    // table answer must come first, before the switch to the download firmware.
    ol::sim::ConsoleDownloadModel model(
        {}, {{Step::Pause, "", 300}, {Step::Text, "终端自检\r\n"}, {Step::ConfigError, ""}}, terminal);
    ASSERT_TRUE(model.Start(&err)) << err;
    std::vector<std::string> args = {"--port", model.SlavePath(), "--config", config, "--install-path", demo.folder};
    // Each test file is passed by its own --test-file option.
    for (const auto& f : c.files) args.insert(args.end(), {"--test-file", f});
    auto cli = Console(tmp.dir, args);
    // The console names the last file, as the page names the download page's last file.
    const std::string result = "\r\n" + std::filesystem::path(c.files.back()).filename().string() + "文件下载" +
                               (c.succeeds ? "成功!\r\n" : "失败!\r\n");
    ASSERT_TRUE(cli->WaitFor(result, 60000)) << cli->Out() << cli->Err();
    // The CLI only finishes after the port goes away, even when the download result has already
    // been printed.
    model.Unplug();
    EXPECT_EQ(cli->Finish(10000), c.succeeds ? 0 : 1) << cli->Out() << cli->Err();

    const auto records = model.Program().Records();
    // Only the configuration answer is a test-program record; the test files go to the download
    // firmware's session instead.
    ASSERT_EQ(records.size(), 1u) << cli->Out();
    EXPECT_TRUE(records[0].ok) << records[0].error;
    EXPECT_TRUE(std::equal(nova.begin(), nova.end(), records[0].data.begin()));
    EXPECT_NE(cli->Out().find("终端自检"), std::string::npos);
    // Searching again from just after the first match checks that the result line is printed only
    // once.
    EXPECT_EQ(cli->Out().find(result, cli->Out().find(result) + 1), std::string::npos) << "shown once";
    ASSERT_TRUE(model.Downloading());
    const auto sessions = model.Terminal().Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // A session is complete only when the download succeeds.
    EXPECT_EQ(sessions[0].completed, c.succeeds);
    std::set<std::string> received;
    for (const auto& m : sessions[0].modules) {
      EXPECT_TRUE(m.crcOk) << m.entry.name;
      received.insert(m.entry.name);
    }
    // On success each listed module arrives exactly once; on failure none arrives, not even the
    // ones that could have been installed.
    for (const auto& f : c.files) EXPECT_EQ(received.count(ModuleName(f)), c.succeeds ? 1u : 0u) << f;
  }
}

// Files that the download page refuses, a missing installation and options that do not
// fit end the command before the console's port is opened: the terminal hears nothing.
TEST(ConsoleCli, RefusedFilesAndOptionsEndBeforeThePortOpens) {
  TempFiles tmp;
  ol::sim::DemoInstallation demo;
  std::string err;
  ASSERT_TRUE(ol::sim::MakeDemoInstallation(tmp.dir + "/install", demo, &err)) << err;
  const std::string module = demo.moduleFiles[0];
  const std::string missing = tmp.dir + "/missing.APP";
  const std::string text = tmp.Write("notes.txt", B("no program file here, just text that goes on and on"));
  Bytes shortFile;
  {
    std::ifstream in(module, std::ios::binary);
    shortFile.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Halving a valid module gives a program file with a valid start but a cut body. The download
  // page refuses it with the third case's message.
  shortFile.resize(shortFile.size() / 2);
  const std::string cut = tmp.Write("Cut.APP", shortFile);
  // The burn test below shows the bytes from 30720 onward are the monitor program. 600 bytes is
  // enough for a file with a monitor.
  const std::string rom = tmp.Write("rom.bin", ol::sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 600));
  const std::string kalv = tmp.Write("kalv.bin", ol::sim::BuildBootFile("KALV5-BOOT      ", 6000));
  const std::string install = "--install-path=" + demo.folder;

  // This model only listens. Every case must end before the port is opened, so nothing may arrive.
  ol::sim::K420Model model({});  // any device: it must receive nothing
  ASSERT_TRUE(model.Start(&err)) << err;
  const std::string port = model.SlavePath();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // on standard error
  };
  // Unreadable or refused files end with 1, while option misuse ends with 2. "W1234567890123456"
  // is 17 characters, over the 15 allowed, and "../W1" contains a '/'.
  const Case cases[] = {
      {{"--test-file", missing, install}, 1, "读取" + missing + "文件失败!"},
      {{"--test-file", text, install}, 1, "暂不支持该文件下装!: 文件路径名:" + text},
      {{"--test-file", module, "--test-file", cut, install}, 1, "错误的程序文件，不支持该文件下载！"},
      {{"--test-file", demo.eepromImage, install}, 2, "EEPROM映像请用 eeprom 命令下装"},
      {{"--test-file", module, "--install-path", tmp.dir + "/nowhere"}, 1, "安装\"支付产品应用软件\"V5.3或以上版本!"},
      {{"--k420-burn", missing}, 1, "打开文件失败, 可能文件被其他进程占用!"},
      {{"--k420-burn", text}, 1, "不支持此文件下载，请确认打开Boot文件!"},
      {{"--k420-burn", kalv}, 2, "type-32"},
      {{"--k420-burn", rom, "--work-order", "W1234567890123456"}, 2, "at most 15"},
      {{"--k420-burn", rom, "--work-order", "../W1"}, 2, "no '/'"},
      {{"--k420", "--work-order", "W1"}, 2, "goes with --k420-burn"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cli = Console(tmp.dir, args);
    // Printing args[1] names the case when an exit code or message does not match.
    EXPECT_EQ(cli->Finish(10000), c.exitCode) << c.args[1] << "\n" << cli->Err();
    EXPECT_NE(cli->Err().find(c.says), std::string::npos) << c.args[1] << "\n" << cli->Err();
  }
  EXPECT_TRUE(model.Received().empty());
}

TEST(ConsoleCli, K420CheckWithoutBurnPutsTheBoardIntoTestMode) {
  TempFiles tmp;
  ol::sim::K420Model model({});
  // With the fault set to 3, the board is expected to enter test mode only on the third try. The
  // CLI must repeat the test-mode command, as Attempts() confirms.
  model.SetFault(ol::sim::K420Model::kFaultEchoAt, 3);
  std::string err;
  ASSERT_TRUE(model.Start(&err)) << err;
  auto cli = Console(tmp.dir, {"--port", model.SlavePath(), "--k420"});
  ASSERT_TRUE(cli->WaitFor("K420V2 BOARD TEST\r\nKEYPAD OK", 30000)) << cli->Out() << cli->Err();
  EXPECT_TRUE(model.InTestMode());
  EXPECT_EQ(model.Attempts(), 3);
  model.Unplug();
  EXPECT_EQ(cli->Finish(10000), 0) << cli->Out() << cli->Err();
  // The check without --k420-burn writes no board log, so no History folder appears under
  // ORCHARDLINE_HOME.
  EXPECT_EQ(cli->Out().find("软件下载成功!"), std::string::npos);  // nothing was burnt
  EXPECT_FALSE(std::filesystem::exists(tmp.dir + "/History"));
}

// The board's ROM loader takes the burn; once its monitor program has arrived the board
// runs its test program on the same port. A burn that the loader refuses is run again.
TEST(ConsoleCli, K420CheckBurnsLogsTheBoardAndEntersTestMode) {
  // The burn checks below expect the first 22528 bytes in the loader's memory and bytes from 30720
  // to the end as the monitor program.
  const Bytes file = ol::sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 3000);
  for (const bool firstBurnFails : {false, true}) {
    SCOPED_TRACE(firstBurnFails ? "first burn fails" : "first burn takes");
    TempFiles tmp;
    ol::sim::BurnableK420Model board({}, {});
    ol::sim::RomLoaderModel& rom = board.Rom();
    board.Board().SetFault(ol::sim::K420Model::kFaultEchoAt, 1);
    // The loader fault makes it refuse the first burn. The CLI must report the abnormal end and
    // run the burn again.
    if (firstBurnFails) rom.SetFault("status-error-from", 2049);
    std::string err;
    ASSERT_TRUE(board.Start(&err)) << err;
    auto cli = Console(tmp.dir, {"--port", board.SlavePath(), "--k420-burn", tmp.Write("rom.bin", file),
                                 "--work-order", "W123"});
    if (firstBurnFails) {
      ASSERT_TRUE(cli->WaitFor("下载流程非正常结束!\r\n", 60000)) << cli->Out() << cli->Err();
      // Clearing the fault after the first failure lets the repeated burn succeed.
      rom.ClearFaults();
    }
    ASSERT_TRUE(cli->WaitFor("K420V2 BOARD TEST", 60000)) << cli->Out() << cli->Err();
    board.Unplug();
    EXPECT_EQ(cli->Finish(10000), 0) << cli->Out() << cli->Err();
    EXPECT_TRUE(board.Burnt());
    EXPECT_TRUE(board.Board().InTestMode());

    const std::string& out = cli->Out();
    const size_t burnt = out.find("软件下载成功!\r\n");
    ASSERT_NE(burnt, std::string::npos) << out;
    // The success line must come before the board's test-program text: the burn finishes before
    // test mode starts.
    EXPECT_LT(burnt, out.find("K420V2 BOARD TEST"));
    EXPECT_EQ(out.find("记录LOG文件失败!"), std::string::npos) << out;
    // The abnormal-end message comes before the success line only in the failing case.
    EXPECT_EQ(out.find("下载流程非正常结束!") < burnt, firstBurnFails) << out;
    const auto boards = rom.Boards();
    // The first board whose monitor completed is the one the burn took. It is index 1 after a
    // refused first attempt, otherwise 0.
    const auto took = std::find_if(boards.begin(), boards.end(), [](const auto& b) { return b.monitorComplete; });
    ASSERT_NE(took, boards.end());
    EXPECT_EQ(took - boards.begin(), firstBurnFails ? 1 : 0);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 22528, took->memory.begin()));
    EXPECT_EQ(took->monitor, Bytes(file.begin() + 30720, file.end()));

    // History/W123-YYYYMMDD.txt: the board's 8 identity bytes and the time, read-only.
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir + "/History")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    // The file name is the work order, a dash and an eight-digit date.
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("W123-20[0-9]{6}\\.txt")));
    std::ifstream in(logs[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Each line holds the 8 identity bytes as lowercase hex separated by spaces, two spaces, the
    // local time as HH:MM:SS and CRLF.
    EXPECT_TRUE(std::regex_match(text, std::regex("56 4f 4c 54 41 4e 32 2d  [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\r\n")))
        << text;
    struct stat st {};
    ASSERT_EQ(stat(logs[0].c_str(), &st), 0);
    // No write bit is set for owner, group or others, so the log is left read-only.
    EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  }
}

// A burn that waits for a board which never answers ends on the interrupt.
TEST(ConsoleCli, InterruptDuringTheK420BurnWaitEndsWith130) {
  TempFiles tmp;
  ol::sim::K420Model board({});  // no ROM loader answers the burn
  // A fault at 1 would allow test mode on the first try. Attempts() staying 0 shows the CLI never
  // got that far.
  board.SetFault(ol::sim::K420Model::kFaultEchoAt, 1);
  std::string err;
  ASSERT_TRUE(board.Start(&err)) << err;
  const std::string rom = tmp.Write("rom.bin", ol::sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 600));
  auto cli = Console(tmp.dir, {"--port", board.SlavePath(), "--k420-burn", rom});
  // The interrupt is sent while the CLI is still handshaking with a loader that never answers.
  ASSERT_TRUE(cli->WaitFor("正在握手...", 30000)) << cli->Out() << cli->Err();
  cli->Signal(SIGINT);
  // Exit code 130 marks the end on SIGINT.
  EXPECT_EQ(cli->Finish(5000), 130) << cli->Out() << cli->Err();
  EXPECT_EQ(board.Attempts(), 0);  // no test-mode command after a stopped burn
  EXPECT_EQ(cli->Out().find("软件下载成功!"), std::string::npos);
}

// The History log keeps every board of the day, one line each, and stays read-only
// between lines; a work order is a file name, never a path.
TEST(K420History, AppendsOneLinePerBoardToTheDaysReadOnlyFile) {
  TempFiles tmp;
  const std::string dir = tmp.dir + "/History";
  // 15:30:05 local time gives the file date 20120620 and the first line's time.
  const std::time_t when = ol::test::LocalTimeT(2012, 6, 20, 15, 30, 5);
  const std::array<uint8_t, 8> first{0x56, 0x4F, 0x4C, 0x54, 0x41, 0x4E, 0x32, 0x2D};
  const std::array<uint8_t, 8> second{0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0xFF, 0x7F};
  // The work order has 15 characters, the most the console accepts.
  ASSERT_TRUE(ol::console::WriteK420History(dir, "ABCDEFGHIJKLMNO", first, when));
  // One second later on the same day the write goes to the same file, which is already read-only.
  // The writer must still add a second line and leave the file read-only again.
  ASSERT_TRUE(ol::console::WriteK420History(dir, "ABCDEFGHIJKLMNO", second, when + 1));
  const std::string path = dir + "/ABCDEFGHIJKLMNO-20120620.txt";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "56 4f 4c 54 41 4e 32 2d  15:30:05\r\n"
            "00 01 ab cd ef 10 ff 7f  15:30:06\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  // A work order containing a path is refused, and no file is created outside the History folder.
  EXPECT_FALSE(ol::console::WriteK420History(dir, "../elsewhere", first, when));
  EXPECT_FALSE(std::filesystem::exists(tmp.dir + "/elsewhere-20120620.txt"));
}
