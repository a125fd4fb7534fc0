// The USB exchanges for real: pcscd with the virtual reader driver (started by the test
// fixture), the simulated M605 as a virtual card, pcsc-lite in between.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/DataDir.h"
#include "platform/Pcsc.h"
#include "serialno/Exchanges.h"
#include "serialno/SerialNoWorker.h"
#include "serialno/SerialNumber.h"
#include "sim/M605CardModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/serialno/PcscLock.h"
#include "tests/support/PcscCards.h"
#include "tests/support/ChildProcess.h"

namespace ol::serialno {
namespace {

using sim::M605CardModel;
using sim::M605Record;

using test::WaitCardPresent;
using test::WaitNoCard;
// Names as pcscd lists the readers. The first reader serves card port kVpcdFirstPort and the
// second serves the next port.
constexpr const char* kFirstReader = test::kFirstVirtualReader;
constexpr const char* kSecondReader = test::kSecondVirtualReader;

// Records status and date-status texts in order, with the date texts marked "date: ".
class Recorder : public SerialNoView {
 public:
  void SetStatus(const std::string& t) override { texts.push_back(t); }
  void SetDateStatus(const std::string& t) override { texts.push_back("date: " + t); }
  std::vector<std::string> texts;
};

class UsbTest : public ::testing::Test {
 protected:
  // Runs once for the suite: reader selection can only be checked with two virtual readers in this
  // order.
  static void SetUpTestSuite() {
    Result why;
    const auto readers = ListPcscReaders(&why);
    ASSERT_GE(readers.size(), 2u) << "pcscd with the vpcd driver is needed: " << why.detail;
    EXPECT_EQ(readers[0], kFirstReader);
    EXPECT_EQ(readers[1], kSecondReader);
  }
  void SetUp() override {
    // Waits until no card from an earlier test is present, so the readers start empty.
    ASSERT_TRUE(WaitNoCard(5000)) << "a card of an earlier test is still present";
    card_.Start();
    // The card first connects to the reader driver, then pcscd must report it in the first reader
    // before Open is called.
    ASSERT_TRUE(card_.WaitConnected(5000));
    ASSERT_TRUE(WaitCardPresent(kFirstReader, 5000));
    ASSERT_TRUE(reader_.Open().ok());
    ASSERT_EQ(reader_.ReaderName(), kFirstReader);
    EXPECT_EQ(reader_.ActiveProtocol(), 2u) << "T=1";
  }
  // The connection is closed before the card goes away.
  void TearDown() override {
    reader_.Close();
    card_.Stop();
  }
  M605CardModel card_{sim::kVpcdFirstPort};
  ReaderConnection reader_;
  const std::string serial_ = "S7VEX833051.3A141234000000000000";
};

TEST_F(UsbTest, NonApduPayloadsPassUnchangedWithT1) {
  // 1, 8, 12, 15 and 37 bytes out; 1, 3, 10 and 12 bytes back.
  uint8_t recv[kUsbReceiveSize];
  size_t got = 0;
  const std::string setTime = "@SetTime";
  // Eight bytes go out, and the reply is the command followed by "OK".
  ASSERT_EQ(reader_.Transmit(reinterpret_cast<const uint8_t*>(setTime.data()), 8, recv, sizeof recv, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recv), got), "@SetTimeOK");
  std::string text = "20261212223344";
  // The 14-digit time plus its XOR byte makes 15 bytes, and the card answers "END".
  text.push_back(static_cast<char>(Xor(reinterpret_cast<const uint8_t*>(text.data()), 14)));
  ASSERT_EQ(reader_.Transmit(reinterpret_cast<const uint8_t*>(text.data()), 15, recv, sizeof recv, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(recv), got), "END");
  const uint8_t s = 'S';
  // 'S' without the serial command before it gets a two-byte reply.
  ASSERT_EQ(reader_.Transmit(&s, 1, recv, sizeof recv, got), 0);
  EXPECT_EQ(got, 2u) << "'S' out of order is refused with 6F 00";
  ASSERT_TRUE(card_.WaitForRecords(1, 1000));
  // Only the time was recorded, not the 'S'.
  EXPECT_EQ(card_.Records()[0].text, "20261212223344");
  const auto commands = card_.Commands();
  ASSERT_EQ(commands.size(), 3u);
  // All three commands reached the card unchanged.
  EXPECT_EQ(commands[2], std::vector<uint8_t>{'S'});
}

TEST_F(UsbTest, SerialIsWrittenAndTheConnectionClosed) {
  // The card answers only the fifth 'S'.
  card_.SetFault(M605CardModel::kFaultAnswerOn, 5);
  ASSERT_TRUE(SendSerialOverUsb(reader_, serial_).ok());
  // A successful send releases both the card handle and the context handle.
  EXPECT_EQ(reader_.cardHandle, 0);
  EXPECT_EQ(reader_.contextHandle, 0);
  ASSERT_TRUE(card_.WaitForRecords(1, 1000));
  EXPECT_TRUE(card_.Records()[0].ok);
  EXPECT_EQ(card_.Records()[0].text, serial_);
  EXPECT_EQ(card_.Commands().size(), 1u + 5u + 1u) << "@SetSerial, five 'S', the frame";
}

TEST_F(UsbTest, SerialRefusals) {
  struct Case {
    const char* fault;
    long value;
    bool frameSent;
  } cases[] = {
      {M605CardModel::kFaultEchoExtra, 1, false},  // "@SetSerial" and a zero byte: 11 bytes
      {M605CardModel::kFaultAnswerOn, -1, false},  // no 'S' in five attempts
      {M605CardModel::kFaultAck, 0x06, true},
  };
  // For each refusal the fault is set, the send fails, and the fault is cleared before the next
  // case.
  for (const Case& c : cases) {
    card_.SetFault(c.fault, c.value);
    // Records are counted before the try, because the acknowledgement case does deliver a frame.
    const size_t before = card_.Records().size();
    EXPECT_FALSE(SendSerialOverUsb(reader_, serial_).ok()) << c.fault;
    EXPECT_TRUE(reader_.IsOpen()) << "a failed exchange leaves the connection to the caller";
    // Only the acknowledgement refusal comes after the frame has been sent.
    EXPECT_EQ(card_.Records().size() - before, c.frameSent ? 1u : 0u) << c.fault;
    card_.SetFault(c.fault, 0);
  }
  // With every fault cleared, the same open connection sends again.
  EXPECT_TRUE(SendSerialOverUsb(reader_, serial_).ok());
}

TEST_F(UsbTest, ManufactureDate) {
  // Unlike the serial send, the date send closes the connection.
  ASSERT_TRUE(SendManuDateOverUsb(reader_, "2412").ok());
  EXPECT_FALSE(reader_.IsOpen());
  ASSERT_TRUE(card_.WaitForRecords(1, 1000));
  EXPECT_EQ(card_.Records()[0].kind, M605Record::kDate);
  EXPECT_EQ(card_.Records()[0].text, "2412");
  EXPECT_TRUE(card_.Records()[0].ok);

  // "END" and one byte more is a failure; the connection is closed all the same.
  card_.SetFault(M605CardModel::kFaultEndExtra, 1);
  // The connection is reopened each time, because every date send closes it, failed or not.
  ASSERT_TRUE(reader_.Open().ok());
  EXPECT_FALSE(SendManuDateOverUsb(reader_, "2501").ok());
  EXPECT_FALSE(reader_.IsOpen());
  card_.SetFault(M605CardModel::kFaultEndExtra, 0);
  // An extra byte after the echo is also a failure, and the connection is also closed.
  card_.SetFault(M605CardModel::kFaultEchoExtra, 1);
  ASSERT_TRUE(reader_.Open().ok());
  EXPECT_FALSE(SendManuDateOverUsb(reader_, "2501").ok());
  EXPECT_FALSE(reader_.IsOpen());
}

TEST(UsbReaders, FirstReaderThatAcceptsIsUsed) {
  ASSERT_TRUE(WaitNoCard(5000));
  {
    ReaderConnection none;
    // With no card anywhere, Open fails with NotFound and leaves both handles zero.
    EXPECT_EQ(none.Open().code, Rc::NotFound) << "no card anywhere";
    EXPECT_EQ(none.contextHandle, 0);
    EXPECT_EQ(none.cardHandle, 0);
  }
  // A card on the second reader only.
  M605CardModel second(sim::kVpcdFirstPort + 1);
  second.Start();
  ASSERT_TRUE(WaitCardPresent(kSecondReader, 5000));
  {
    ReaderConnection c;
    ASSERT_TRUE(c.Open().ok());
    EXPECT_EQ(c.ReaderName(), kSecondReader) << "the empty first reader refuses";
  }
  // Now a card on the first reader as well.
  M605CardModel first(sim::kVpcdFirstPort);
  first.Start();
  ASSERT_TRUE(WaitCardPresent(kFirstReader, 5000));
  ReaderConnection c;
  ASSERT_TRUE(c.Open().ok());
  // The first reader is chosen when both hold a card.
  EXPECT_EQ(c.ReaderName(), kFirstReader);
  ASSERT_TRUE(SendSerialOverUsb(c, std::string(32, 'Q')).ok());
  ASSERT_TRUE(first.WaitForRecords(1, 1000));
  EXPECT_TRUE(second.Commands().empty()) << "the second card is not touched";
  first.Stop();
  second.Stop();
}

// The jobs as the page runs them with M605 ticked.
class UsbJobTest : public ::testing::Test {
 protected:
  // The cache is reset after ScopedEnv has taken effect, and again afterwards so the next test
  // does not keep this home.
  void SetUp() override { ResetAppDirectoryCache(); }
  void TearDown() override { ResetAppDirectoryCache(); }
  test::TempDir home_;
  test::ScopedEnv env_{"ORCHARDLINE_HOME", home_.dir()};
  Recorder view_;
};

TEST_F(UsbJobTest, SerialAndDateWithAndWithoutACard) {
  ASSERT_TRUE(WaitNoCard(5000));
  // M605 is ticked and no port is given, so the job goes over USB.
  SerialJob job{"", "", false, true, nullptr, "S7VEX833051.3A141234000000000000"};
  // With no card, the serial and the date both fail over USB.
  EXPECT_EQ(RunSerialDownload(job, view_).kind, SerialOutcome::kUsbFailed);
  EXPECT_EQ(RunDateDownload("2412", "", view_).kind, DateOutcome::kUsbFailed);
  // A three-digit date fails the format check, with its own text.
  EXPECT_EQ(RunDateDownload("241", "", view_).kind, DateOutcome::kFormat);
  EXPECT_EQ(view_.texts, (std::vector<std::string>{kTextUsbFailed, std::string("date: ") + kTextDateUsbFailed,
                                                   std::string("date: ") + kTextDateFormat}));
  // No failed run wrote a log line.
  EXPECT_EQ(home_.Read("History/BarCode.log"), "");

  M605CardModel card;
  card.Start();
  ASSERT_TRUE(WaitCardPresent(kFirstReader, 5000));
  view_.texts.clear();
  // A date needs no serial sent before it.
  ASSERT_TRUE(RunDateDownload("2412", "", view_).ok()) << "a date before any serial";
  ASSERT_TRUE(RunSerialDownload(job, view_).ok());
  EXPECT_EQ(view_.texts, (std::vector<std::string>{std::string("date: ") + kTextDateDone, kTextSending,
                                                   kTextSerialDone}));
  const std::string log = home_.Read("History/BarCode.log");
  const size_t firstEnd = log.find("\r\n");
  ASSERT_NE(firstEnd, std::string::npos);
  // RunDateDownload was given an empty serial, so the date line ends with the blank before CRLF.
  EXPECT_EQ(log[firstEnd - 1], ' ') << "the date line carries an empty serial: " << log;
  // The serial's line comes last.
  EXPECT_EQ(log.substr(log.size() - 34), job.serial + "\r\n");
  card.Stop();
}

TEST_F(UsbJobTest, CommandLine) {
  ASSERT_TRUE(WaitNoCard(5000));
  // Each call names its own subcommand and flags.
  const std::string cli = test::BuiltProgram("orchardline-cli");
  auto run = [&](const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {cli};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess p(argv, {home_.dir(), false});
    const int rc = p.Wait(20000);
    if (out) *out = p.ReadAll();
    return rc;
  };
  // With no card, manudate exits 1.
  EXPECT_EQ(run({"manudate", "--quiet", "--m605", "2412"}), 1) << "no card";
  M605CardModel card;
  card.Start();
  ASSERT_TRUE(WaitCardPresent(kFirstReader, 5000));
  std::string out;
  // Category M605, version 2 and barcode 99 compose the serial checked below.
  EXPECT_EQ(run({"serialno", "--quiet", "--m605", "--category", "M605", "--version", "2", "99"}, &out), 0) << out;
  EXPECT_EQ(run({"manudate", "--quiet", "--m605", "2412"}, &out), 0) << out;
  EXPECT_EQ(out, std::string(kTextDateDone) + "\n");
  // Three digits exit 2, and so does manudate without --m605.
  EXPECT_EQ(run({"manudate", "--quiet", "--m605", "241"}), 2);
  EXPECT_EQ(run({"manudate", "--quiet", "2412"}), 2);
  ASSERT_TRUE(card.WaitForRecords(2, 1000));
  // "S4M605", '1' with "2", '2' with "99", then zeros to 32 characters.
  EXPECT_EQ(card.Records()[0].text, "S4M60512299000000000000000000000");
  EXPECT_EQ(card.Records()[1].text, "2412");
  const std::string log = home_.Read("History/BarCode.log");
  EXPECT_NE(log.find(" S4M60512299000000000000000000000\r\n"), std::string::npos) << log;
  // The manudate command logs an empty serial, so the last line ends in a blank and CRLF.
  EXPECT_EQ(log.substr(log.size() - 3), " \r\n") << "the date line carries an empty serial";
  card.Stop();
}

}  // namespace
}  // namespace ol::serialno
