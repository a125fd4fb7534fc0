// The core board test page on the offscreen platform: its controls and texts, the keys of
// the serial entry, manual upload, the log's halving, and a whole run of the simulated
// board on a COM port of the test's own ports folder, read back from the day's workbook.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "coretest/CoreTestPage.h"
#include "platform/DataDir.h"
#include "shell/PortComboUi.h"
#include "sim/CoreBoardModel.h"
#include "tests/coretest/CoreTestFixtures.h"
#include "tests/platform/temp_dir.h"

namespace {

using ol::coretest::test::DemoBoardRows;
using ol::coretest::test::ExpectWorkbookRows;

// OpenSimPort looks this number up as the text "COM901" in the page's port list, and SetUp starts
// the board model on it.
constexpr int kSimCom = 901;  // a ports-folder link; no real device has this number
// The upper bound for each wait on the page or the board; a wait that runs past it fails the test
// instead of hanging it.
constexpr int kWaitMs = 20000;

// The page's clock. Every recorded time column reads "14:03:09", and WorkbookPath expects the
// day's file to be named 20261212.xls.
std::tm FixedTime() { return ol::coretest::test::FixedTime(14, 3, 9); }

// One message box the page would have shown. The handler installed in SetUp records it instead of
// opening a dialog, so tests can count boxes and check that a refusal is reported exactly once.
struct Box {
  QString text;
  QMessageBox::Icon icon;
};

class CoreTestPageTest : public ::testing::Test {
 protected:
  // The app directory cache is reset so the data folder is looked up again under this test's home.
  // The board is started before the page is built, so its port already exists when the page lists
  // ports.
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    ol::sim::SimPortOptions port;
    port.com = kSimCom;
    board = std::make_unique<ol::sim::CoreBoardModel>(port, ol::coretest::test::PacedDemoBoardOptions());
    std::string error;
    ASSERT_TRUE(board->Start(&error)) << error;
    page = std::make_unique<CCoreTestPage>(nullptr, FixedTime);
    // Message boxes are only recorded, so no modal dialog ever blocks the test; the title argument
    // is ignored.
    page->SetMessageBoxHandler([this](const QString& text, const QString&, QMessageBox::Icon icon) {
      boxes.push_back({text, icon});
    });
    page->resize(900, 560);
    page->show();
  }
  void TearDown() override {
    page.reset();  // stops the monitor and writes the workbook first
    if (board) board->Stop();
    ol::ResetAppDirectoryCache();
  }

  // Selects the simulated port by its text, clicks Open, and asserts the status line reports the
  // port open. A failed ASSERT here ends only this helper, not the calling test.
  void OpenSimPort() {
    const int i = page->PortList()->findText(QStringLiteral("COM%1").arg(kSimCom));
    ASSERT_GE(i, 0) << "the simulated port is not listed";
    page->PortList()->setCurrentIndex(i);
    QTest::mouseClick(page->OpenButton(), Qt::LeftButton);
    ASSERT_EQ(page->StatusText(1), QStringLiteral("串口已经打开!"));
  }
  // The workbook name follows the date of the fixed clock, not the real date.
  std::string WorkbookPath() const { return home / "History/20261212.xls"; }
  QString Log() const { return page->LogView()->toPlainText(); }

  ol::test::TempDir home;
  // Declared after home so home.dir() exists when this member is built; members are destroyed in
  // reverse order, so the variable is restored before the folder goes.
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  std::unique_ptr<ol::sim::CoreBoardModel> board;
  std::unique_ptr<CCoreTestPage> page;
  std::vector<Box> boxes;
};

TEST_F(CoreTestPageTest, StartUpControlsAndTexts) {
  EXPECT_EQ(page->PageTitle(), QStringLiteral("Core板测试"));
  EXPECT_EQ(page->StatusText(1), QStringLiteral("请先打开串口!"));
  EXPECT_TRUE(page->StatusText(2).startsWith(QStringLiteral("当前时间: ")));
  ASSERT_EQ(page->BaudList()->count(), 5);
  EXPECT_EQ(page->BaudList()->currentText(), QStringLiteral("115200"));
  EXPECT_EQ(page->BaudList()->itemText(4), QStringLiteral("9600"));
  ASSERT_EQ(page->UploadList()->count(), 3);
  EXPECT_EQ(page->UploadList()->itemText(0), QStringLiteral("底层硬件故障 (蜂鸣器发出警报)"));
  EXPECT_EQ(page->UploadList()->itemText(1), QStringLiteral("严重硬件故障 (上电无任何反应)"));
  // The third upload entry is 55 blanks; the upload refusals treat it the same as no choice.
  EXPECT_EQ(page->UploadList()->itemText(2), QString(55, QLatin1Char(' ')));
  // No upload choice is selected at start-up.
  EXPECT_EQ(page->UploadList()->currentIndex(), -1);
  EXPECT_EQ(page->SerialEntry()->maxLength(), 32);
  EXPECT_EQ(page->OpenButton()->text(), QStringLiteral("打开"));
  EXPECT_EQ(page->CloseButton()->text(), QStringLiteral("关闭"));
  EXPECT_EQ(page->ClearButton()->text(), QStringLiteral("清空"));
  EXPECT_EQ(page->UploadButton()->text(), QStringLiteral("手动上送"));
  EXPECT_TRUE(page->OpenButton()->isDefault());
  // The History folder exists as soon as the page is built, before any port is opened.
  EXPECT_TRUE(std::filesystem::is_directory(home / "History"));
}

TEST_F(CoreTestPageTest, SerialEntrySwallowsShiftedAndReservedKeys) {
  QLineEdit* entry = page->SerialEntry();
  entry->setFocus();
  // Shift+A, semicolon, slash and backslash are all dropped, so the entry stays empty.
  QTest::keyClick(entry, Qt::Key_A, Qt::ShiftModifier);
  QTest::keyClick(entry, Qt::Key_Semicolon);
  QTest::keyClick(entry, Qt::Key_Slash);
  QTest::keyClick(entry, Qt::Key_Backslash);
  EXPECT_EQ(entry->text(), QString());
  // Lower-case letters, digits and a hyphen pass through unchanged.
  QTest::keyClicks(entry, "ab-12");
  EXPECT_EQ(entry->text(), QStringLiteral("ab-12"));
  // Enter while the board does not wait does nothing and stays on the page.
  QTest::keyClick(entry, Qt::Key_Return);
  EXPECT_EQ(entry->text(), QStringLiteral("ab-12"));
  EXPECT_FALSE(page->SendRunning());
}

TEST_F(CoreTestPageTest, ManualUploadChecksAndRecord) {
  // The checks run in order: port open, then a real choice (neither -1 nor the blank entry), then
  // a non-empty serial. Each refusal adds one box.
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.back().text, QStringLiteral("请单击[打开], 以备上送数据!"));

  OpenSimPort();
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes.back().text, QStringLiteral("请先选择手动上送信息!"));
  page->UploadList()->setCurrentIndex(2);  // the blank entry
  QTest::keyClicks(page->SerialEntry(), "2026");
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes.back().text, QStringLiteral("请先选择手动上送信息!"));
  page->UploadList()->setCurrentIndex(1);
  page->SerialEntry()->clear();
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes.back().text, QStringLiteral("请在左边的录入序列号栏中，输入Core板序列号!"));
  // No refusal queued anything for the workbook.
  EXPECT_EQ(page->Session().Workbook().PendingCount(), 0u);

  QTest::keyClicks(page->SerialEntry(), "2026");
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.size(), 4u);
  EXPECT_EQ(page->StatusText(0), QStringLiteral("数据上送成功!"));
  EXPECT_EQ(page->SerialEntry()->text(), QString());
  EXPECT_EQ(page->UploadList()->currentIndex(), -1);
  // On file at once.
  ExpectWorkbookRows(WorkbookPath(), {{"'" + ol::coretest::test::Pad32("2026") + "'", "14:03:09",
                                       "严重硬件故障 (上电无任何反应)", ""}});
}

TEST_F(CoreTestPageTest, LogLosesItsOlderHalfPastTheLimit) {
  const QString a(100000, QLatin1Char('a'));
  const QString b(40000, QLatin1Char('b'));
  page->AppendToLog(a);
  page->AppendToLog(b);  // 100000 held: under the limit, nothing goes
  EXPECT_EQ(Log().size(), 140000);
  page->AppendToLog(QStringLiteral("c"));  // 140000 held: the first 70000 go first
  const QString log = Log();
  EXPECT_EQ(log.size(), 70001);
  // 100000 a's less the 70000 characters dropped leaves 30000 a's, then all 40000 b's, then the c.
  EXPECT_EQ(log.count(QLatin1Char('a')), 30000);
  EXPECT_TRUE(log.endsWith(QStringLiteral("bc")));

  QTest::keyClicks(page->SerialEntry(), "123");
  page->UploadList()->setCurrentIndex(0);
  // Clear empties the log, the serial entry and the upload choice together.
  QTest::mouseClick(page->ClearButton(), Qt::LeftButton);
  EXPECT_EQ(Log(), QString());
  EXPECT_EQ(page->SerialEntry()->text(), QString());
  EXPECT_EQ(page->UploadList()->currentIndex(), -1);
}

TEST_F(CoreTestPageTest, UnusableWorkbookIsReportedOnceAndTheBoardStillWatched) {
  // A file that is not a workbook sits at the day's path, so opening the port can only report it.
  home.Write("History/20261212.xls", "not a workbook");
  OpenSimPort();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QString::fromUtf8("Can\u2019t start Excel server! "));
  // Gives the monitor time to start before the board powers on, as in the whole run below.
  QTest::qWait(200);
  board->PowerOn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log().contains(QStringLiteral("请在下框中输入序列号")); }, kWaitMs));
  // The serial request reached the log, yet no second box came: the workbook problem is reported
  // only once.
  EXPECT_EQ(boxes.size(), 1u);
  QTest::mouseClick(page->CloseButton(), Qt::LeftButton);
  EXPECT_EQ(page->StatusText(1), QStringLiteral("串口已经关闭!"));
  // The unusable file is left untouched after the port closes.
  EXPECT_EQ(home.Read("History/20261212.xls"), "not a workbook");
}

TEST_F(CoreTestPageTest, WholeBoardRunThroughThePage) {
  OpenSimPort();
  // Port and baud choices are locked while the port is open and unlocked again on close.
  EXPECT_FALSE(page->PortList()->isEnabled());
  EXPECT_FALSE(page->BaudList()->isEnabled());
  QTest::qWait(200);  // the operator powers the board once the port is open
  board->PowerOn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log().contains(QStringLiteral("请在下框中输入序列号,结束请[回车]!")); },
                              kWaitMs));
  EXPECT_TRUE(Log().contains(QStringLiteral("序列号:CB0000000000")));
  // The start-up time is shown in seconds with three decimals; StartupSeconds turns 1005 ms into
  // "1.005".
  EXPECT_TRUE(Log().contains(QStringLiteral("耗时:1.005 秒")));
  EXPECT_TRUE(Log().contains(QStringLiteral("内存检测中...")));
  QTest::keyClicks(page->SerialEntry(), "2026121200001");
  QTest::keyClick(page->SerialEntry(), Qt::Key_Return);
  // An empty entry with no send running means the serial was sent and taken.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->SerialEntry()->text().isEmpty() && !page->SendRunning(); }, kWaitMs));
  ASSERT_TRUE(board->WaitForRuns(1, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log().contains(QStringLiteral("Self-test complete")); }, kWaitMs));
  // Timer 2 has written every recorded event before the port closes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->Session().Workbook().PendingCount() == 0; }, kWaitMs));
  ExpectWorkbookRows(WorkbookPath(), DemoBoardRows("2026121200001", "14:03:09"));

  QTest::mouseClick(page->CloseButton(), Qt::LeftButton);
  EXPECT_EQ(page->StatusText(1), QStringLiteral("串口已经关闭!"));
  EXPECT_TRUE(page->PortList()->isEnabled());
  const auto runs = board->Runs();
  ASSERT_EQ(runs.size(), 1u);
  for (const auto& e : runs[0].errors) ADD_FAILURE() << "board: " << e;
  // Every report the board sent was acknowledged.
  EXPECT_EQ(runs[0].acks, runs[0].reports);
  ASSERT_EQ(runs[0].serials.size(), 1u);
  EXPECT_EQ(runs[0].serials[0], ol::coretest::test::Pad32("2026121200001"));

  // Reopening the same day appends below: a manual upload goes two rows under the last.
  OpenSimPort();
  page->UploadList()->setCurrentIndex(0);
  QTest::keyClicks(page->SerialEntry(), "77");
  QTest::mouseClick(page->UploadButton(), Qt::LeftButton);
  QTest::mouseClick(page->CloseButton(), Qt::LeftButton);
  auto rows = DemoBoardRows("2026121200001", "14:03:09");
  // The empty row between the demo rows and the manual upload.
  rows.push_back({"", "", "", ""});
  rows.push_back({"'" + ol::coretest::test::Pad32("77") + "'", "14:03:09", "底层硬件故障 (蜂鸣器发出警报)", ""});
  ExpectWorkbookRows(WorkbookPath(), rows);
}

TEST_F(CoreTestPageTest, PortThatCannotBeOpened) {
  // A port name no simulated board serves, added by hand so the open must fail.
  page->PortList()->addItem(QStringLiteral("COM1020"));
  page->PortList()->setCurrentIndex(page->PortList()->count() - 1);
  QTest::mouseClick(page->OpenButton(), Qt::LeftButton);
  EXPECT_EQ(page->StatusText(1), QStringLiteral("串口被占用! 请选择其他串口."));
  EXPECT_TRUE(page->PortList()->isEnabled());
  // A failed open leaves the list usable and the session closed.
  EXPECT_FALSE(page->Session().IsOpen());
}

}  // namespace
