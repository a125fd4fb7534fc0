// The serial number page against the simulated terminal on a pty: the wizard by keyboard,
// two scanned barcodes and the log, retry, reset, product ticks, the date group, bad port
// selections and the driven mode.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <memory>

#include "platform/DataDir.h"
#include "serial/SerialComm.h"
#include "serialno/SerialNoPage.h"
#include "serialno/SerialNumber.h"
#include "shell/PortComboUi.h"
#include "sim/SerialNoModel.h"
#include "tests/platform/temp_dir.h"

namespace {

using namespace ol::serialno;
using ol::sim::SerialNoModel;

// The simulated terminal shows up as this COM number in the page's port list. SetUp selects it by
// the text "COM43", and the port-failure test selects it again after clearing the choice.
constexpr int kSimCom = 43;
// Upper bound for one run of the page's worker, so WaitIdle fails the test instead of hanging when
// a run never ends.
constexpr int kRunTimeoutMs = 15000;

// Turns the UTF-8 status constants into QString so they compare with label text.
QString U(const char* t) { return QString::fromUtf8(t); }

class SerialNoPageTest : public ::testing::Test {
 protected:
  // The fixture members, ScopedEnv included, are built before SetUp runs, so resetting the
  // directory cache here makes the page find its data folder under the temporary home. The
  // terminal is started before the page is built so that its port is in the list the page fills.
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    ol::sim::SimPortOptions o;
    o.com = kSimCom;
    terminal = std::make_unique<SerialNoModel>(o);
    ASSERT_TRUE(terminal->Start());
    page = std::make_unique<CSerialNoPage>();
    // Message boxes are collected instead of shown, so no modal dialog blocks the test. The
    // barcode test expects none.
    page->SetMessageBoxHandler([this](const QString& text, QMessageBox::Icon) { boxes.push_back(text); });
    page->resize(700, 520);
    page->show();
    // Key clicks need the window exposed before they reach its widgets.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    const int index = page->portList->findText(QStringLiteral("COM%1").arg(kSimCom));
    ASSERT_GE(index, 0);
    page->portList->setCurrentIndex(index);
  }
  // The page is destroyed first, while the terminal it talks to is still running. The cache reset
  // keeps this temporary home from reaching the next test.
  void TearDown() override {
    page.reset();
    terminal.reset();
    ol::ResetAppDirectoryCache();
  }
  // Enter in the input field is what moves the wizard on or starts a download.
  void Type(const QString& text) {
    QTest::keyClicks(page->input, text);
    QTest::keyClick(page->input, Qt::Key_Return);
  }
  // Runs the wizard: category, version.
  void SetUpSerial(const QString& category, const QString& version) {
    // Enter on the page starts the wizard at step 1. Steps 1 and 2 take the category and the
    // version, and step 3 is the barcode scan.
    QTest::keyClick(page.get(), Qt::Key_Return);
    ASSERT_EQ(page->Step(), 1);
    Type(category);
    ASSERT_EQ(page->Step(), 2);
    Type(version);
    ASSERT_EQ(page->Step(), 3);
  }
  bool WaitIdle() {
    // The 20 ms wait lets the UI updates queued after a run land before labels are read. The comma
    // operator makes that half yield true, so the result depends only on the idle wait.
    return QTest::qWaitFor([&] { return !page->IsRunning(); }, kRunTimeoutMs) && (QTest::qWait(20), true);
  }
  QStringList LogLines() {
    // Lines end in CRLF, so the split leaves an empty element after the last line, and that
    // element is dropped. An empty log gives an empty list.
    QString log = QString::fromStdString(home.Read("History/BarCode.log"));
    QStringList lines = log.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
  }

  ol::test::TempDir home;
  // The variable is restored when the fixture is destroyed, after TearDown.
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  std::unique_ptr<SerialNoModel> terminal;
  std::unique_ptr<CSerialNoPage> page;
  // Texts of the message boxes the page would have shown.
  std::vector<QString> boxes;
};

TEST_F(SerialNoPageTest, StartUpState) {
  EXPECT_EQ(page->status->text(), U(kTextSetFirst));
  EXPECT_FALSE(page->input->isEnabled());
  EXPECT_FALSE(page->downloadButton->isEnabled());
  EXPECT_EQ(page->stepButton->text(), QStringLiteral("设置"));
  EXPECT_EQ(page->baudList->currentText(), QStringLiteral("9600"));
  // There are five rates with 115200 first, while 9600 is selected by default.
  EXPECT_EQ(page->baudList->count(), 5);
  EXPECT_EQ(page->baudList->itemText(0), QStringLiteral("115200"));
  EXPECT_FALSE(page->dateField->isEnabled());
  EXPECT_FALSE(page->dateModifyButton->isEnabled());
  EXPECT_FALSE(page->dateDownloadButton->isEnabled());
  EXPECT_EQ(page->input->font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(page->input->font().pixelSize(), 22);
  EXPECT_TRUE(page->currentSerial->font().bold());
}

TEST_F(SerialNoPageTest, WizardThenTwoBarcodesAreSentAndLogged) {
  // Escape would close a dialog, but the page must stay open.
  QTest::keyClick(page.get(), Qt::Key_Escape);  // swallowed
  EXPECT_TRUE(page->isVisible());
  QTest::keyClick(page.get(), Qt::Key_Return);
  EXPECT_EQ(page->status->text(), U(kTextEnterCategory));
  EXPECT_EQ(page->stepButton->text(), QStringLiteral("下一步"));
  // The input limit follows the step: 10 characters for the category, 18 for the version, 20 for
  // the barcode.
  EXPECT_EQ(page->input->maxLength(), 10);
  Type(QStringLiteral("vex8330"));  // raised to upper case as typed
  EXPECT_EQ(page->status->text(), U(kTextEnterVersion));
  // The category step already shows "S", the length character '7' and the text. Here the length
  // character is '0' plus the length.
  EXPECT_EQ(page->currentSerial->text(), QStringLiteral("S7VEX8330"));
  EXPECT_EQ(page->stepButton->text(), QStringLiteral("完成"));
  EXPECT_EQ(page->input->maxLength(), 18);
  Type(QStringLiteral("1.3A1"));
  EXPECT_EQ(page->status->text(), U(kTextScan));
  // The version adds its length character '5' and its text, which gives a 15-character prefix.
  EXPECT_EQ(page->currentSerial->text(), QStringLiteral("S7VEX833051.3A1"));
  EXPECT_EQ(page->input->maxLength(), 20);
  EXPECT_TRUE(page->downloadButton->isEnabled());
  EXPECT_FALSE(page->stepButton->isEnabled());
  EXPECT_TRUE(page->input->hasFocus());

  // Enter with an empty field only focuses it.
  QTest::keyClick(page->input, Qt::Key_Return);
  // No run started, so nothing goes to the terminal.
  EXPECT_FALSE(page->IsRunning());

  Type(QStringLiteral("1234"));
  ASSERT_TRUE(WaitIdle());
  // The prefix, the barcode's length character '4', "1234", then zeros up to 32 characters.
  const QString first = QStringLiteral("S7VEX833051.3A141234000000000000");
  EXPECT_EQ(page->status->text(), U(kTextSerialDone));
  EXPECT_EQ(page->currentSerial->text(), first);
  // The previous display stays empty until a second serial has been sent.
  EXPECT_EQ(page->previousSerial->text(), QString());
  EXPECT_EQ(page->input->text(), QString());
  EXPECT_TRUE(page->input->hasFocus());

  Type(QStringLiteral("ABCDEFGHIJKLMNOPQRST"));
  ASSERT_TRUE(WaitIdle());
  // The 20-character barcode gets length character 'D' ('0' plus 20) and is cut after 16
  // characters so the serial stays 32 long.
  const QString second = QStringLiteral("S7VEX833051.3A1DABCDEFGHIJKLMNOP");
  EXPECT_EQ(page->currentSerial->text(), second);
  EXPECT_EQ(page->previousSerial->text(), first);

  // The terminal records frames on its own thread, so the test waits for both.
  ASSERT_TRUE(terminal->WaitForRecords(2, 2000));
  EXPECT_EQ(QString::fromStdString(terminal->Records()[0].serial), first);
  EXPECT_EQ(QString::fromStdString(terminal->Records()[1].serial), second);
  const QStringList lines = LogLines();
  ASSERT_EQ(lines.size(), 2);
  // A log line is an eight-digit date, then hour, minute and second without leading zeros, then
  // the serial.
  const QRegularExpression line(QStringLiteral("^\\d{8} ([1-9]?\\d):([1-9]?\\d):([1-9]?\\d) (.*)$"));
  for (int i = 0; i < 2; ++i) {
    const auto m = line.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(m.captured(4), i == 0 ? first : second);
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialNoPageTest, RetryResendsTheLastSerialAndResetStartsOver) {
  SetUpSerial(QStringLiteral("K9"), QStringLiteral("V2"));
  // With -1 the terminal never acknowledges, so the send fails after the frame has gone out.
  terminal->SetFault(SerialNoModel::kFaultAck, -1);
  Type(QStringLiteral("777"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(page->status->text(), U(kTextSerialFailed));
  EXPECT_EQ(page->downloadButton->text(), QStringLiteral("重试"));
  EXPECT_EQ(page->input->text(), QString());
  // A failed send writes no log line.
  EXPECT_TRUE(LogLines().isEmpty());

  terminal->SetFault(SerialNoModel::kFaultAck, 0);
  // The download button now retries. With an empty field it sends LastSerial again instead of
  // composing a new serial.
  QTest::mouseClick(page->downloadButton, Qt::LeftButton);  // empty field: the same serial again
  ASSERT_TRUE(WaitIdle());
  // "S", '2', "K9", '2', "V2", '3', "777", then zeros to 32 characters.
  const QString serial = QStringLiteral("S2K92V23777000000000000000000000");
  EXPECT_EQ(page->status->text(), U(kTextSerialDone));
  EXPECT_EQ(page->downloadButton->text(), QStringLiteral("下载"));
  EXPECT_EQ(page->previousSerial->text(), serial) << "the previous display takes the last serial";
  // Record 0 is the frame of the failed send, so the retry is record 1.
  ASSERT_TRUE(terminal->WaitForRecords(2, 2000));
  EXPECT_EQ(QString::fromStdString(terminal->Records()[1].serial), serial);
  ASSERT_EQ(LogLines().size(), 1);
  EXPECT_TRUE(LogLines()[0].endsWith(QStringLiteral(" ") + serial));

  QTest::mouseClick(page->resetButton, Qt::LeftButton);
  // Reset drops the prefix and the last serial and returns to the start-up state.
  EXPECT_EQ(page->Step(), 0);
  EXPECT_EQ(page->Prefix(), QString());
  EXPECT_EQ(page->LastSerial(), QString());
  EXPECT_EQ(page->status->text(), U(kTextSetFirst));
  EXPECT_FALSE(page->input->isEnabled());
  EXPECT_FALSE(page->downloadButton->isEnabled());
  EXPECT_TRUE(page->stepButton->isEnabled());
  EXPECT_EQ(page->currentSerial->text(), QString());
  EXPECT_EQ(page->previousSerial->text(), QString());
}

TEST_F(SerialNoPageTest, PortOrBaudThatCannotBeUsed) {
  SetUpSerial(QStringLiteral("A"), QStringLiteral("B"));
  // With no port selected the run fails before any exchange, and the barcode stays in the field.
  page->portList->setCurrentIndex(-1);
  Type(QStringLiteral("1"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(page->status->text(), U(kTextPortFailed));
  EXPECT_EQ(page->input->text(), QStringLiteral("1")) << "kept for another try";
  page->portList->setCurrentIndex(page->portList->findText(QStringLiteral("COM%1").arg(kSimCom)));
  page->baudList->setCurrentIndex(-1);
  // Enter with the kept text tries again, this time with no baud selected.
  QTest::keyClick(page->input, Qt::Key_Return);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(page->status->text(), U(kTextPortFailed));
  // Neither failure reached the handshake.
  EXPECT_EQ(terminal->Handshakes(), 0);
  // The display still shows the bare prefix "S1A1B", because a port failure comes before
  // composing.
  EXPECT_EQ(page->currentSerial->text(), QStringLiteral("S1A1B")) << "nothing composed";
}

TEST_F(SerialNoPageTest, K420rSwitchFailureAndProductTicks) {
  SetUpSerial(QStringLiteral("K420R"), QStringLiteral("1"));
  // Ticking M605 enables the date buttons. Ticking K420R afterwards unticks M605 and disables the
  // date download and the date field.
  QTest::mouseClick(page->m605Box, Qt::LeftButton);
  EXPECT_TRUE(page->dateDownloadButton->isEnabled());
  EXPECT_TRUE(page->dateModifyButton->isEnabled());
  QTest::mouseClick(page->k420rBox, Qt::LeftButton);
  EXPECT_TRUE(page->k420rBox->isChecked());
  EXPECT_FALSE(page->m605Box->isChecked());
  EXPECT_FALSE(page->dateDownloadButton->isEnabled());
  EXPECT_FALSE(page->dateField->isEnabled());
  EXPECT_TRUE(page->dateModifyButton->isEnabled()) << "the modify button keeps its state";

  // Fault 3 makes the terminal refuse the switch, and the run stops before the handshake.
  terminal->SetFault(SerialNoModel::kFaultK420r, 3);
  Type(QStringLiteral("42"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(page->status->text(), U(kTextK420rFailed));
  EXPECT_EQ(terminal->Handshakes(), 0);
  terminal->SetFault(SerialNoModel::kFaultK420r, 0);
  // The barcode is still in the field, so Enter runs the download again.
  QTest::keyClick(page->input, Qt::Key_Return);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(page->status->text(), U(kTextSerialDone));
  // The refused switch and the successful one are both counted.
  EXPECT_EQ(terminal->Switches(), 2);
}

TEST_F(SerialNoPageTest, DateModifyConfirmAndFormat) {
  // The date group works with M605 ticked and needs no serial wizard.
  QTest::mouseClick(page->m605Box, Qt::LeftButton);
  QTest::mouseClick(page->dateModifyButton, Qt::LeftButton);
  EXPECT_TRUE(page->dateField->isEnabled());
  EXPECT_EQ(page->dateModifyButton->text(), QStringLiteral("确定"));
  // The field drops the letters.
  QTest::keyClicks(page->dateField, QStringLiteral("2a4b1"));  // digits only
  EXPECT_EQ(page->dateField->text(), QStringLiteral("241"));
  QTest::mouseClick(page->dateModifyButton, Qt::LeftButton);
  EXPECT_FALSE(page->dateField->isEnabled());
  EXPECT_EQ(page->dateModifyButton->text(), QStringLiteral("修改"));
  // Confirming stores the date, which ReadManuDate reads back.
  EXPECT_EQ(ReadManuDate(), "241");
  QTest::mouseClick(page->dateDownloadButton, Qt::LeftButton);
  // Three digits fail the format check before any USB access.
  EXPECT_EQ(page->dateStatus->text(), U(kTextDateFormat));
  EXPECT_FALSE(page->IsRunning()) << "no USB access";

  // A new page shows the confirmed date.
  page.reset();
  // A fresh page reads the stored date into its field. TearDown then resets this new page.
  page = std::make_unique<CSerialNoPage>();
  EXPECT_EQ(page->dateField->text(), QStringLiteral("241"));
}

TEST_F(SerialNoPageTest, DrivenDownloadsOnTheHandedOverPort) {
  SetUpSerial(QStringLiteral("VEX"), QStringLiteral("1"));
  ol::SerialComm console;
  ol::Result why;
  // The caller's own port, opened at 115200 on the terminal's pty.
  ASSERT_TRUE(OpenSerialNoPort(console, terminal->SlavePath(), "115200", why));
  std::vector<int> ended;
  std::string consoleText;
  // Clearing the choice shows that HandOver sets the index itself.
  page->portList->setCurrentIndex(-1);  // the hand-over selects the caller's index
  page->HandOver(console, 0, [&](bool ok) { ended.push_back(ok); },
                 [&](const std::string& t) { consoleText += t; });
  EXPECT_TRUE(page->Driven());
  EXPECT_EQ(page->portList->currentIndex(), 0);
  // The baud list shows the rate of the handed-over port.
  EXPECT_EQ(page->baudList->currentText(), QStringLiteral("115200"));
  Type(QStringLiteral("11"));
  ASSERT_TRUE(WaitIdle());
  // "S3VEX", the version part "11", the barcode part "211", then zeros. The literal has 33
  // characters, so only its first 32 are compared.
  const std::string serial = "S3VEX1121100000000000000000000000";
  // The end callback ran once, with true.
  ASSERT_EQ(ended, std::vector<int>{1});
  // The console callback received the serial between CRLFs, followed by the success message.
  EXPECT_EQ(consoleText, "\r\n" + serial.substr(0, 32) + "\r\n下装硬件序列化成功!\r\n");
  EXPECT_FALSE(page->Driven());
  EXPECT_TRUE(console.IsOpen()) << "the port stays the caller's";

  // A failed driven download ends the hand-over as well: the caller is not left waiting.
  terminal->SetFault(SerialNoModel::kFaultAnswerOn, -1);
  // A new hand-over on the same open port, while the terminal never answers the handshake.
  page->HandOver(console, 0, [&](bool ok) { ended.push_back(ok); }, [&](const std::string& t) { consoleText += t; });
  Type(QStringLiteral("12"));
  ASSERT_TRUE(WaitIdle());
  // The end callback reports false, so the caller is released even on failure.
  EXPECT_EQ(ended, (std::vector<int>{1, 0}));
  EXPECT_FALSE(page->Driven());
  EXPECT_TRUE(console.IsOpen());
}

}  // namespace
