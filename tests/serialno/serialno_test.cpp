// Serial composition, frames, the barcode log and the serial-console exchanges against
// the simulated terminal on a pty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/DataDir.h"
#include "platform/StopToken.h"
#include "serial/SerialComm.h"
#include "serialno/Exchanges.h"
#include "serialno/SerialNoWorker.h"
#include "serialno/SerialNumber.h"
#include "sim/SerialNoModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/ChildProcess.h"

namespace ol::serialno {
namespace {

using sim::SerialNoModel;
using Clock = std::chrono::steady_clock;

// Milliseconds since a steady-clock start, used by the timing checks.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Each expected serial is "S", then the category's length character and text, the version's length
// character and text, and the barcode's length character and barcode, then zeros to 32. In these
// cases the length character is '0' plus the length: 10 gives ':', 18 gives 'B' and 20 gives 'D'.
TEST(Compose, SerialsOfTheWizard) {
  struct Case {
    const char* category;
    const char* version;
    const char* barcode;
    const char* serial;
  } cases[] = {
      {"VEX8330", "1.3A1", "1234", "S7VEX833051.3A141234000000000000"},
      {"ABCDEFGHIJ", "V1", "9", "S:ABCDEFGHIJ2V119000000000000000"},
      // 31 characters of prefix leave room only for the barcode's length character.
      {"ABCDEFGHIJ", "123456789012345678", "XYZ", "S:ABCDEFGHIJB1234567890123456783"},
      // A long barcode is cut so that exactly 32 characters remain.
      {"VEX8330", "1.3A1", "ABCDEFGHIJKLMNOPQRST", "S7VEX833051.3A1DABCDEFGHIJKLMNOP"},
      {"", "", "", "S00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const std::string prefix = CategoryPrefix(c.category) + LengthPart(c.version);
    const std::string serial = ComposeSerial(prefix, c.barcode);
    // Expected values are cut to 32 characters because the last case lists 33.
    EXPECT_EQ(serial, std::string(c.serial).substr(0, 32)) << c.category << "/" << c.version << "/" << c.barcode;
    // Every composed serial here is exactly 32 characters, whatever the inputs.
    EXPECT_EQ(serial.size(), 32u);
  }
  EXPECT_EQ(CategoryPrefix("VEX8330") + LengthPart("1.3A1"), "S7VEX833051.3A1");
  // '0' plus 12 gives '<'.
  EXPECT_EQ(LengthPart("ABCDEFGHIJKL"), "<ABCDEFGHIJKL");
}

TEST(Compose, SerialTextIsPrintableAsciiWithoutBlanks) {
  // Punctuation and lower case are accepted, while a space, a tab and non-ASCII text are refused.
  EXPECT_TRUE(IsSerialText("S7VEX-8330/1.3a"));
  EXPECT_FALSE(IsSerialText("AB CD"));
  EXPECT_FALSE(IsSerialText("AB\tCD"));
  EXPECT_FALSE(IsSerialText("序列"));
  // Upper-casing changes the letters only, and digits and '-' stay as they are.
  EXPECT_EQ(ToUpperAscii("vex8330-a1"), "VEX8330-A1");
}

TEST(Frames, SerialAndDateFrames) {
  const std::string serial = "S7VEX833051.3A141234000000000000";
  // Layout: 0x02, 0x00, 0x22, the 32 serial bytes, a check byte and 0x03, for 37 bytes in all.
  const auto frame = SerialFrame(serial);
  ASSERT_EQ(frame.size(), 37u);
  EXPECT_EQ(frame[0], 0x02);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(frame[2], 0x22);
  EXPECT_EQ(std::string(frame.begin() + 3, frame.begin() + 35), serial);
  // The serial and the check byte XOR to zero, so the check byte is the XOR of the 32 serial
  // bytes.
  EXPECT_EQ(Xor(frame.data() + 3, 33), 0) << "the check byte cancels the serial";
  EXPECT_EQ(frame[36], 0x03);
  // 32 equal characters cancel out: the check byte is sent as 0x00.
  const auto zero = SerialFrame(std::string(32, '7'));
  ASSERT_EQ(zero.size(), 37u);
  EXPECT_EQ(zero[35], 0x00);
  // A 31-character serial gives no frame at all.
  EXPECT_TRUE(SerialFrame(std::string(31, 'A')).empty());

  const auto date = DateFrame("2412");
  // The date frame is the four digits and their XOR, with no start or end byte.
  EXPECT_EQ(date, (std::vector<uint8_t>{'2', '4', '1', '2', '2' ^ '4' ^ '1' ^ '2'}));
  // Three digits give an empty frame.
  EXPECT_TRUE(DateFrame("241").empty());
  // The K420R switch frame's own check byte covers its 13 payload bytes.
  EXPECT_EQ(Xor(kK420rSwitchFrame.data() + 3, 13), kK420rSwitchFrame[16]);
}

TEST(BarCodeLog, LineFormatAndWholeAppends) {
  // 5 January 2026, 09:03:00, set by hand so the line is fixed.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 0;
  // The date is zero-padded as yyyymmdd, but hour, minute and second are not, giving "9:3:0".
  EXPECT_EQ(BarCodeLogLine(t, "S7VEX833051.3A141234000000000000"),
            "20260105 9:3:0 S7VEX833051.3A141234000000000000\r\n");
  // An empty serial still keeps the blank before CRLF.
  EXPECT_EQ(BarCodeLogLine(t, ""), "20260105 9:3:0 \r\n");

  test::TempDir dir;
  // Each call appends one whole line, and the second call keeps the first line.
  ASSERT_TRUE(AppendBarCodeLogAt(dir / "BarCode.log", t, "A").ok());
  ASSERT_TRUE(AppendBarCodeLogAt(dir / "BarCode.log", t, "B").ok());
  EXPECT_EQ(dir.Read("BarCode.log"), "20260105 9:3:0 A\r\n20260105 9:3:0 B\r\n");
  // A folder where the log should be: refused, nothing written anywhere.
  dir.Mkdir("Blocked.log");
  // A directory at the log's path makes the append fail.
  EXPECT_FALSE(AppendBarCodeLogAt(dir / "Blocked.log", t, "C").ok());
  // A missing folder: refused (AppendBarCodeLog creates History/ itself).
  EXPECT_FALSE(AppendBarCodeLogAt(dir / "missing/BarCode.log", t, "C").ok());
}

// With the home redirected and the cache reset, the log and the date are kept under History/ in
// the temporary home.
TEST(BarCodeLog, HistoryFolderAndManuDateUnderTheDataFolder) {
  test::TempDir home;
  test::ScopedEnv env("ORCHARDLINE_HOME", home.dir());
  ResetAppDirectoryCache();
  // When no date is stored, the date reads as an empty string.
  EXPECT_EQ(ReadManuDate(), "");
  ASSERT_TRUE(AppendBarCodeLog("S7X").ok());
  const std::string log = home.Read("History/BarCode.log");
  // The last six characters are the blank, "S7X" and CRLF.
  EXPECT_EQ(log.substr(log.size() - 6), " S7X\r\n");
  ASSERT_TRUE(WriteManuDate("2412").ok());
  EXPECT_EQ(ReadManuDate(), "2412");
  // The date is stored in an INI section MANUDATE under the key DATE.
  EXPECT_NE(home.Read("History/SerialDwn.ini").find("[MANUDATE]"), std::string::npos);
  EXPECT_NE(home.Read("History/SerialDwn.ini").find("DATE=2412"), std::string::npos);
  ResetAppDirectoryCache();
}

// The tool's port on the simulated terminal, opened as the page opens it.
class SerialExchangeTest : public ::testing::Test {
 protected:
  // Opens the pty slave at 9600, then attaches the stop token so RequestStop can cut a wait short.
  void SetUp() override {
    ASSERT_TRUE(model_.Start());
    Result why;
    ASSERT_TRUE(OpenSerialNoPort(port_, model_.SlavePath(), "9600", why)) << why.detail;
    port_.SetStopToken(stop_.Token());
  }
  // Reads the rate the device is set to now, to see what a K420R switch left behind.
  uint32_t Baud() {
    LineSettings s;
    port_.Device().GetLine(s);
    return s.baud;
  }
  // Default options are used, because this fixture opens the port by its slave path and not by COM
  // name.
  SerialNoModel model_{sim::SimPortOptions{}};
  SerialComm port_;
  StopSource stop_;
  const std::string serial_ = "S7VEX833051.3A141234000000000000";
};

TEST_F(SerialExchangeTest, SerialReachesTheTerminal) {
  ASSERT_TRUE(SendSerialOverPort(port_, serial_).ok());
  ASSERT_TRUE(model_.WaitForRecords(1, 2000));
  const auto rec = model_.Records()[0];
  EXPECT_TRUE(rec.ok) << rec.error;
  EXPECT_EQ(rec.serial, serial_);
  EXPECT_EQ(rec.attempts, 1);
  // 0x05 is the acknowledgement the terminal sends when no fault is set.
  EXPECT_EQ(rec.answer, 0x05);
}

TEST_F(SerialExchangeTest, HandshakeAnsweredOnTheFifthAttempt) {
  // The terminal answers only the fifth handshake byte, so four unanswered tries still end in
  // success.
  model_.SetFault(SerialNoModel::kFaultAnswerOn, 5);
  ASSERT_TRUE(SendSerialOverPort(port_, serial_).ok());
  ASSERT_TRUE(model_.WaitForRecords(1, 2000));
  EXPECT_EQ(model_.Records()[0].attempts, 5);
  EXPECT_EQ(model_.Records()[0].serial, serial_);
}

TEST_F(SerialExchangeTest, NoHandshakeAfterFiveAttemptsSendsNoFrame) {
  model_.SetFault(SerialNoModel::kFaultAnswerOn, -1);
  const auto t0 = Clock::now();
  const Result r = SendSerialOverPort(port_, serial_);
  EXPECT_FALSE(r.ok());
  // The check assumes about 600 ms of waiting for each of the five attempts, with 50 ms slack.
  EXPECT_GE(ElapsedMs(t0), 5 * 600 - 50);
  // Gives any stray frame time to arrive before Received is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(model_.Received(), std::vector<uint8_t>(5, 'S')) << "five handshake bytes and nothing else";
  EXPECT_TRUE(model_.Records().empty());
}

TEST_F(SerialExchangeTest, AcknowledgementLateOrWrongIsAFailure) {
  // The acknowledgement comes 4400 ms after the frame, past the 4000 ms the sender waits.
  model_.SetFault(SerialNoModel::kFaultAckDelayMs, 4400);
  EXPECT_FALSE(SendSerialOverPort(port_, serial_).ok()) << "0x05 after 4000 ms";
  ASSERT_TRUE(model_.WaitForRecords(1, 2000));
  EXPECT_TRUE(model_.Records()[0].ok) << "the frame itself was right";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the late 0x05 arrive
  model_.SetFault(SerialNoModel::kFaultAckDelayMs, 0);
  model_.SetFault(SerialNoModel::kFaultAck, 0x06);
  // If the late 0x05 had stayed in the input it would have passed as the acknowledgement. The
  // failure with 0x06 shows it was discarded.
  EXPECT_FALSE(SendSerialOverPort(port_, serial_).ok()) << "the late byte was discarded, 0x06 refused";
  model_.SetFault(SerialNoModel::kFaultAck, -1);
  EXPECT_FALSE(SendSerialOverPort(port_, serial_).ok()) << "no acknowledgement";
  model_.SetFault(SerialNoModel::kFaultAck, 0);
  // With every fault cleared, the same port sends normally again.
  EXPECT_TRUE(SendSerialOverPort(port_, serial_).ok());
}

TEST_F(SerialExchangeTest, StopEndsTheHandshakeAtOnce) {
  model_.SetFault(SerialNoModel::kFaultAnswerOn, -1);
  // Stops from another thread 200 ms into a handshake that would otherwise take about three
  // seconds.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_.RequestStop();
  });
  const auto t0 = Clock::now();
  const Result r = SendSerialOverPort(port_, serial_);
  stopper.join();
  // A stop is reported as Stopped, not as a plain failure.
  EXPECT_EQ(r.code, Rc::Stopped);
  EXPECT_LT(ElapsedMs(t0), 1500);
}

TEST_F(SerialExchangeTest, K420rSwitchReturnsToTheChosenRate) {
  // The switch frame goes out, then the port returns to the 9600 the caller asked for.
  ASSERT_TRUE(SwitchK420rToPinPad(port_, 9600).ok());
  EXPECT_EQ(Baud(), 9600u);
  EXPECT_EQ(model_.Switches(), 1);
  const auto got = model_.Received();
  // The terminal received exactly the bytes of the switch frame.
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
            std::vector<uint8_t>(kK420rSwitchFrame.begin(), kK420rSwitchFrame.end()));
}

TEST_F(SerialExchangeTest, K420rSwitchRefusedKeeps115200) {
  // Each of fault values 1, 2 and 3 makes the switch fail, and the port is then left at 115200
  // instead of being restored.
  for (long fault : {1L, 2L, 3L}) {
    // Sets 9600 again so each pass starts from the caller's rate.
    ASSERT_TRUE(port_.SetLine(9600));
    model_.SetFault(SerialNoModel::kFaultK420r, fault);
    EXPECT_FALSE(SwitchK420rToPinPad(port_, 9600).ok()) << "fault " << fault;
    EXPECT_EQ(Baud(), 115200u) << "fault " << fault;
    // Late bytes from the refused exchange are allowed to arrive and are then purged, so they do
    // not feed the next pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_.PurgeInput();
  }
}

// The job as the page and the command line run it, by port name through the ports folder.
class SerialJobTest : public ::testing::Test {
 protected:
  // Records status and date-status texts in order, with the date texts marked "date: ".
  class Recorder : public SerialNoView {
   public:
    void SetStatus(const std::string& t) override { texts.push_back(t); }
    void SetDateStatus(const std::string& t) override { texts.push_back("date: " + t); }
    std::vector<std::string> texts;
  };
  void SetUp() override {
    ResetAppDirectoryCache();
    sim::SimPortOptions o;
    // COM42 is published in the ports folder under the temporary home, so jobs can open it by
    // name.
    o.com = 42;
    o.portsDir = home_ / "ports";
    model_ = std::make_unique<SerialNoModel>(o);
    ASSERT_TRUE(model_->Start());
  }
  void TearDown() override {
    model_.reset();
    ResetAppDirectoryCache();
  }
  test::TempDir home_;
  test::ScopedEnv env_{"ORCHARDLINE_HOME", home_.dir()};
  std::unique_ptr<SerialNoModel> model_;
  Recorder view_;
};

TEST_F(SerialJobTest, PortSelectionsThatCannotBeOpened) {
  struct Case {
    const char* port;
    const char* baud;
  } cases[] = {{"", "9600"}, {"COM42", ""}, {"COM0", "9600"}, {"COM1025", "9600"}, {"COM41", "9600"},
               {"COM42", "96x0"}};
  // An empty port, an empty baud, COM0, COM1025, COM41 (which nothing serves) and a baud with a
  // letter all fail to open.
  for (const Case& c : cases) {
    view_.texts.clear();
    // The fields as these tests use them: port name, baud text, K420R tick, M605 tick, a
    // handed-over port, then the serial.
    SerialJob job{c.port, c.baud, false, false, nullptr, std::string(32, 'A')};
    const SerialOutcome o = RunSerialDownload(job, view_);
    EXPECT_EQ(o.kind, SerialOutcome::kPortFailed) << c.port << " " << c.baud;
    // The port failure is the only text shown, and the sending text never appears.
    EXPECT_EQ(view_.texts, std::vector<std::string>{kTextPortFailed}) << c.port << " " << c.baud;
  }
  // None of the cases reached the terminal.
  EXPECT_EQ(model_->Handshakes(), 0);
}

TEST_F(SerialJobTest, SuccessLogsTheSerialAndShowsTheTexts) {
  const std::string serial = "S7VEX833051.3A141234000000000000";
  // K420R is ticked, so the run switches the terminal first.
  SerialJob job{"COM42", "9600", true, false, nullptr, serial};
  const SerialOutcome o = RunSerialDownload(job, view_);
  ASSERT_TRUE(o.ok()) << o.why.detail;
  EXPECT_TRUE(o.log.ok());
  EXPECT_EQ(view_.texts, (std::vector<std::string>{kTextSending, kTextSerialDone}));
  EXPECT_EQ(model_->Switches(), 1);
  const std::string log = home_.Read("History/BarCode.log");
  // The first blank at or after index 9 is the one before the serial, so the blank, 32 characters
  // and CRLF remain: 35 characters.
  EXPECT_EQ(log.size() - log.find(' ', 9), 1 + 32 + 2u) << log;
  EXPECT_EQ(log.substr(log.size() - 34), serial + "\r\n");

  model_->SetFault(SerialNoModel::kFaultK420r, 1);
  view_.texts.clear();
  // A refused switch ends the run with its own text and no sending text.
  EXPECT_EQ(RunSerialDownload(job, view_).kind, SerialOutcome::kK420rFailed);
  EXPECT_EQ(view_.texts, std::vector<std::string>{kTextK420rFailed});
  model_->SetFault(SerialNoModel::kFaultK420r, 0);
  model_->SetFault(SerialNoModel::kFaultAck, -1);
  view_.texts.clear();
  // A missing acknowledgement is a send failure, shown after the sending text.
  EXPECT_EQ(RunSerialDownload(job, view_).kind, SerialOutcome::kSendFailed);
  EXPECT_EQ(view_.texts, (std::vector<std::string>{kTextSending, kTextSerialFailed}));
  EXPECT_EQ(home_.Read("History/BarCode.log"), log) << "a failure writes no line";
}

TEST_F(SerialJobTest, DrivenPortIsUsedAsItStandsAndStaysOpen) {
  SerialComm console;
  Result why;
  ASSERT_TRUE(OpenSerialNoPort(console, model_->SlavePath(), "115200", why));
  // No port name or baud: a handed-over port needs neither (the M605 tick is ignored).
  SerialJob job{"", "", false, true, &console, std::string(32, 'B')};
  // Runs on the handed-over port, with no port name or baud to check.
  ASSERT_TRUE(RunSerialDownload(job, view_).ok());
  // The job leaves the caller's port open.
  EXPECT_TRUE(console.IsOpen());
  ASSERT_TRUE(model_->WaitForRecords(1, 2000));
  EXPECT_EQ(model_->Records()[0].serial, std::string(32, 'B'));
}

// The command line composes like the page, sends, logs, and refuses bad arguments.
TEST_F(SerialJobTest, CommandLine) {
  // Each call runs the built program as a child process and returns its exit code, optionally with
  // its output.
  const std::string cli = test::BuiltProgram("orchardline-cli");
  auto run = [&](const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {cli, "serialno", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess p(argv, {home_.dir(), false});
    // Waits up to 20 s for the child.
    const int rc = p.Wait(20000);
    if (out) *out = p.ReadAll();
    return rc;
  };
  std::string out;
  // The lower-case category is raised to upper case as on the page, which gives the same serial.
  EXPECT_EQ(run({"--port", "COM42", "--category", "vex8330", "--version", "1.3A1", "--k420r", "1234"}, &out), 0)
      << out;
  const std::string serial = "S7VEX833051.3A141234000000000000";
  // With --quiet the output is the serial line, then the sending text and the done text.
  EXPECT_EQ(out, "硬件序列号: " + serial + "\n" + kTextSending + "\n" + kTextSerialDone + "\n");
  ASSERT_TRUE(model_->WaitForRecords(1, 2000));
  EXPECT_EQ(model_->Records()[0].serial, serial);
  EXPECT_EQ(model_->Switches(), 1);
  const std::string log = home_.Read("History/BarCode.log");
  EXPECT_EQ(log.substr(log.size() - 34), serial + "\r\n");

  // With the acknowledgement withheld the program exits 1 and adds no log line.
  model_->SetFault(SerialNoModel::kFaultAck, -1);
  EXPECT_EQ(run({"--port", "COM42", "--category", "A", "--version", "B", "C"}), 1);
  EXPECT_EQ(home_.Read("History/BarCode.log"), log);
  // A port that nothing serves also exits 1.
  EXPECT_EQ(run({"--port", "COM41", "--category", "A", "--version", "B", "C"}), 1);
  // Exit code 2 is for arguments refused before any port work: no transport, both a port and
  // --m605, a category of 11 characters, a blank in the barcode, a 21-character barcode, a bad
  // baud, no barcode.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--category", "A", "--version", "B", "C"},                                  // no transport
           {"--port", "COM42", "--m605", "--category", "A", "--version", "B", "C"},     // both
           {"--port", "COM42", "--category", "ABCDEFGHIJK", "--version", "B", "C"},     // 11 characters
           {"--port", "COM42", "--category", "A", "--version", "B", "A B"},             // a blank
           {"--port", "COM42", "--category", "A", "--version", "B", std::string(21, 'C')},
           {"--port", "COM42", "--category", "A", "--version", "B", "--baud", "x", "C"},
           {"--port", "COM42", "--category", "A", "--version", "B"},                    // no barcode
       })
    EXPECT_EQ(run(bad), 2) << bad.back();
}

TEST(BaudText, OnlyDecimalRates) {
  EXPECT_EQ(BaudOfText("9600"), 9600u);
  EXPECT_EQ(BaudOfText("115200"), 115200u);
  EXPECT_EQ(BaudOfText(""), 0u);
  // A sign is refused.
  EXPECT_EQ(BaudOfText("-9600"), 0u);
  // A number too large for the result gives 0.
  EXPECT_EQ(BaudOfText("99999999999"), 0u);
}

}  // namespace
}  // namespace ol::serialno
