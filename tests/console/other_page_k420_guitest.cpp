// The "其他" page's K420 check and CPLD buttons on the offscreen platform.
//
// K420 check: the whole main window as the program builds it, so the burn runs through
// the real boot loader page in its driven mode against a simulated K420 that starts in
// its ROM loader, and the tab control's front/back switches are the real ones.
// CPLD: the page with a tool folder whose player is the stand-in program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/Pages.h"
#include "bootload/BootLoaderPage.h"
#include "bootload/BootWorker.h"
#include "console/Cpld.h"
#include "console/K420History.h"
#include "console/OtherPage.h"
#include "platform/DataDir.h"
#include "platform/Settings.h"
#include "sim/BootFixtures.h"
#include "sim/K420Model.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Drives the "其他" page's K420 check and CPLD buttons through real widgets, with two fixtures.
// K420CheckTest builds the whole main window and swaps in recorders for message boxes, the file
// dialog and port listing. It starts a simulated K420 on COM42, either burnable (in its ROM
// loader) or plain. Each test picks the mode, applies a work order, may tick the burn box, presses
// Start, then waits on console text, board state, the current tab and today's History file.
// CpldButtonsTest builds a lone page against a tool folder holding the FAKE_CPLD_PLAYER program
// and runs scripts written into the temporary home. Both fixtures point ORCHARDLINE_HOME at a
// temporary directory and reset the app directory cache around each test.
constexpr int kWaitMs = 20000;
// The one COM number shared by the simulated board and the page's first port lister, so the boot
// loader page later lists exactly one port, "COM42".
constexpr int kK420Com = 42;

template <class Pred>
bool WaitFor(Pred pred, int ms = kWaitMs) {
  // QTest::qWaitFor turns the event loop until the predicate holds or the time runs out, and
  // returns false on timeout, so callers ASSERT or EXPECT on the result.
  return QTest::qWaitFor(pred, ms);
}

// QString::count counts non-overlapping occurrences, so each repeated console message adds exactly
// one.
int Count(const QString& text, const QString& part) { return text.count(part); }

std::string HistoryFileOfToday(const std::string& workOrder) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0, so adding 1900 and 1 gives the calendar
  // year and 1-based month that K420HistoryFileName expects; the local date is used.
  return ol::HistoryDirectory() + ol::console::K420HistoryFileName(workOrder, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---------------------------------------------------------------- K420 check

class K420CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before the window is built so the window reads the directories under the temporary
    // home that env has already set; the members are built before SetUp runs.
    ol::ResetAppDirectoryCache();
    window = ol::app::CreateMainWindow(&pages);
    ASSERT_NE(pages.other, nullptr);
    ASSERT_NE(pages.bootLoader, nullptr);
    other = pages.other;
    boot = pages.bootLoader;
    // Every handler is installed before show(), so no real box, dialog or port scan ever appears.
    other->SetMessageBoxHandler([this](const QString& text) { otherBoxes.push_back(text); });
    other->SetFileDialogHandler([this](const QString& kind) {
      dialogKinds.push_back(kind);
      // burnFile is read when the dialog is asked for, not when the handler is set, so Prepare
      // fills it in just before clicking the burn box.
      return burnFile;
    });
    other->SetPortListers([] { return std::vector<std::string>{"COM" + std::to_string(kK420Com)}; },
                          [] { return std::vector<std::string>{}; });
    // Records each box, lets a test react through onBootBox, and always answers Ok, so a driven
    // burn never blocks on an operator.
    boot->SetMessageBoxHandler([this](const QString& text, QMessageBox::StandardButtons) {
      bootBoxes.push_back(text);
      if (onBootBox) onBootBox(text);
      return QMessageBox::Ok;
    });
    ol::BootTimings t;
    // Only the settle time is shortened to keep runs short; the other timings keep their defaults.
    t.selfCheckSettleMs = 100;
    boot->SetTimings(t);
    window->resize(1000, 700);
    window->show();
    // Starting on the other page lets tests watch the switch to the boot loader page and back.
    window->PageTab().SelectPage(ol::app::kOtherPage);
  }
  void TearDown() override {
    // The check is stopped first, and the boot run must end within 10 s before the window is
    // destroyed; the board models go after the window.
    if (other->Running()) other->Stop();
    ASSERT_TRUE(WaitFor([&] { return !boot->Running(); }, 10000));
    window.reset();
    burnable_.reset();
    plain_.reset();
    ol::ResetAppDirectoryCache();
  }

  // A K420 on COM42; unburnt (in its ROM loader) when `burnable`.
  void StartBoard(bool burnable, const ol::sim::RomLoaderOptions& rom = {}) {
    ol::sim::SimPortOptions port;
    port.com = kK420Com;
    std::string error;
    if (burnable) {
      // The burnable model owns the K420, reached through Board(), so board points into whichever
      // model owns it.
      burnable_ = std::make_unique<ol::sim::BurnableK420Model>(port, rom);
      board = &burnable_->Board();
      ASSERT_TRUE(burnable_->Start(&error)) << error;
    } else {
      plain_ = std::make_unique<ol::sim::K420Model>(port);
      board = plain_.get();
      ASSERT_TRUE(plain_->Start(&error)) << error;
    }
    // The tests then expect Attempts() to equal this number: 1 here, and 3 where a test sets it
    // again.
    board->SetFault(ol::sim::K420Model::kFaultEchoAt, 1);
  }
  // Only valid after StartBoard(true); otherwise burnable_ is null.
  ol::sim::RomLoaderModel& Rom() { return burnable_->Rom(); }

  // Mode "K420检测", the work order applied with Enter, the burn file chosen when given.
  void Prepare(const std::string& workOrder, bool tickBurn) {
    QTest::mouseClick(other->ModeButton(COtherPage::kK420Check), Qt::LeftButton);
    other->InputField()->clear();
    QTest::keyClicks(other->InputField(), QString::fromStdString(workOrder));
    // Enter applies the work order; the assertion checks the page actually took it.
    QTest::keyClick(other->InputField(), Qt::Key_Return);
    ASSERT_EQ(other->InputText(), workOrder);
    if (!tickBurn) return;
    fileImage = ol::sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 4000);
    // The image goes into the temporary home so the dialog handler can return its path when the
    // box is clicked.
    home.Write("k420.bin", std::string(fileImage.begin(), fileImage.end()));
    burnFile = QString::fromStdString(home / "k420.bin");
    QTest::mouseClick(other->BurnFileBox(), Qt::LeftButton);
    // The box's checked state, its new label and the boot page's BootType of 32 show the page
    // handed the choice on to the boot loader page.
    ASSERT_TRUE(other->BurnFileBox()->isChecked());
    ASSERT_EQ(other->BurnFileBox()->text(), QStringLiteral("已打开K420烧片"));
    ASSERT_EQ(boot->BootType(), 32);
  }

  QString Console() const { return other->Console()->toPlainText(); }
  int CurrentTab() { return window->PageTab().CurrentIndex(); }

  ol::test::TempDir home;
  // Declared after home so the variable points at an existing directory, and destroyed before it.
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  ol::app::PageHandles pages;
  std::unique_ptr<CMainDialog> window;
  COtherPage* other = nullptr;
  CBootLoaderPage* boot = nullptr;
  std::unique_ptr<ol::sim::BurnableK420Model> burnable_;
  std::unique_ptr<ol::sim::K420Model> plain_;
  ol::sim::K420Model* board = nullptr;
  std::vector<uint8_t> fileImage;
  QString burnFile;
  std::vector<QString> otherBoxes;
  std::vector<QString> bootBoxes;
  std::vector<QString> dialogKinds;
  // Optional hook called with each boot box text; tests use it to change the simulated board
  // mid-run.
  std::function<void(const QString&)> onBootBox;
};

TEST_F(K420CheckTest, BurnThroughTheBootLoaderPageThenLogThenTestMode) {
  StartBoard(true);
  Prepare("W123", true);
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  // The connection is up as soon as Start returns, before any burn work happens.
  ASSERT_TRUE(other->ConnectionRunning());
  EXPECT_EQ(other->StartButton()->text(), QStringLiteral("结束"));

  // The boot loader page comes to the front on the lent port while it burns.
  ASSERT_TRUE(WaitFor([&] { return CurrentTab() == ol::app::kBootLoaderPage; }));
  EXPECT_TRUE(boot->Driven());
  // The boot loader page sees only the port lent by the other page.
  EXPECT_EQ(boot->PortList()->count(), 1);
  EXPECT_EQ(boot->PortList()->currentText(), QStringLiteral("COM42"));

  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("软件下载成功!")); })) << Console().toStdString();
  ASSERT_TRUE(WaitFor([&] { return board->InTestMode(); }));
  // The board's own test output reaches the console through the reopened port.
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("K420V2 BOARD TEST")); }))
      << Console().toStdString();
  EXPECT_TRUE(WaitFor([&] { return CurrentTab() == ol::app::kOtherPage; }));
  EXPECT_TRUE(burnable_->Burnt());
  // One attempt, matching the echo fault set in StartBoard.
  EXPECT_EQ(board->Attempts(), 1);
  EXPECT_FALSE(Console().contains(QStringLiteral("下载流程非正常结束!")));
  EXPECT_FALSE(Console().contains(QStringLiteral("记录LOG文件失败!")));
  EXPECT_FALSE(Console().contains(QStringLiteral("K420检测尚不可用")));
  EXPECT_TRUE(other->ConnectionRunning());
  EXPECT_TRUE(boot->LastRunSucceeded());
  EXPECT_FALSE(boot->Driven());
  // A successful driven burn raises no boot loader box.
  EXPECT_TRUE(bootBoxes.empty());

  // What the ROM loader took is the file's image; the History line names the board.
  const std::vector<ol::sim::RomBoard> boards = Rom().Boards();
  // At least the burnt board and the one that follows it.
  ASSERT_GE(boards.size(), 2u);
  // Only the first 22528 bytes of the file image are compared with the burnt board's memory.
  EXPECT_TRUE(std::equal(fileImage.begin(), fileImage.begin() + 22528, boards[0].memory.begin()));
  EXPECT_TRUE(boards[0].monitorComplete);
  std::ifstream log(HistoryFileOfToday("W123"), std::ios::binary);
  ASSERT_TRUE(log.good());
  std::string line((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Twenty-five characters are eight "xx " groups plus one extra separating space.
  EXPECT_EQ(line.substr(0, 25), "56 4f 4c 54 41 4e 32 2d  ") << line;  // "VOLTAN2-"
  // Thirty-three characters of hex text followed by a CRLF make 35 bytes.
  EXPECT_EQ(line.size(), 35u) << line;
  EXPECT_EQ(line.substr(33), "\r\n");
}

TEST_F(K420CheckTest, FailedBurnIsRepeatedUntilItSucceeds) {
  ol::sim::RomLoaderOptions rom;
  StartBoard(true, rom);
  // The first burn's ROM loader reports an error; the operator's box after it fixes the board.
  Rom().SetFault("status-error-from", 1);
  onBootBox = [this](const QString& text) {
    if (text == QString::fromUtf8(ol::kTextDrivenFailed)) Rom().SetFault("status-error-from", 0);
  };
  Prepare("W7", true);
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("软件下载成功!")); })) << Console().toStdString();
  ASSERT_TRUE(WaitFor([&] { return board->InTestMode(); }));
  EXPECT_EQ(Count(Console(), QStringLiteral("下载流程非正常结束!")), 1) << Console().toStdString();
  // The failure is reported before the success, so it belongs to the first burn.
  EXPECT_LT(Console().indexOf(QStringLiteral("下载流程非正常结束!")), Console().indexOf(QStringLiteral("软件下载成功!")));
  ASSERT_EQ(bootBoxes.size(), 1u);
  EXPECT_TRUE(burnable_->Burnt());
  const std::vector<ol::sim::RomBoard> boards = Rom().Boards();
  // boards[0] is the failed one and the second-to-last is the burnt one.
  ASSERT_GE(boards.size(), 3u);  // the failed board, the burnt one, the next
  EXPECT_FALSE(boards[0].monitorComplete);
  EXPECT_TRUE(boards[boards.size() - 2].monitorComplete);
  EXPECT_TRUE(fs::exists(HistoryFileOfToday("W7")));
}

TEST_F(K420CheckTest, StopDuringTheBurnWaitEndsTheCheckAndTheBurn) {
  ol::sim::RomLoaderOptions rom;
  // With a million silent prompts the ROM loader never answers, so the burn waits until Stop.
  rom.silentPrompts = 1000000;  // a board that never comes out of reset
  StartBoard(true, rom);
  Prepare("W9", true);
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return boot->Running() && boot->Driven(); }));
  QTest::qWait(300);  // the worker waits for the burn's end
  ASSERT_TRUE(other->ConnectionRunning());

  QTest::mouseClick(other->StartButton(), Qt::LeftButton);  // "结束"
  // The connection ends as soon as the click returns, not later through the event loop.
  EXPECT_FALSE(other->ConnectionRunning());
  EXPECT_EQ(other->StartButton()->text(), QStringLiteral("开始"));
  // The worker left its wait within the page's bound for the connection's end.
  EXPECT_FALSE(Console().contains(QStringLiteral("关闭线程失败"))) << Console().toStdString();
  // The run's end reaches the page after its worker has gone.
  ASSERT_TRUE(WaitFor([&] { return !boot->Running() && !boot->Driven(); }, 10000));
  EXPECT_FALSE(boot->LastRunSucceeded());
  EXPECT_FALSE(Console().contains(QStringLiteral("软件下载成功!")));
  EXPECT_FALSE(fs::exists(HistoryFileOfToday("W9")));
  // No test-mode attempt was made, because the burn never finished.
  EXPECT_EQ(board->Attempts(), 0);

  // The page can check the next board at once.
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  // The second Start is stopped again at once, so TearDown only waits for the boot run to end.
  EXPECT_TRUE(other->ConnectionRunning());
  ASSERT_TRUE(WaitFor([&] { return boot->Running() && boot->Driven(); }));
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(other->ConnectionRunning());
}

TEST_F(K420CheckTest, WithoutTheBurnBoxTheBoardGoesStraightToTestMode) {
  StartBoard(false);
  // Overrides StartBoard's fault, so the board echoes only on the third attempt and the page must
  // retry twice.
  board->SetFault(ol::sim::K420Model::kFaultEchoAt, 3);
  Prepare("W5", false);
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return board->InTestMode(); }));
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("K420V2 BOARD TEST")); })) << Console().toStdString();
  EXPECT_EQ(board->Attempts(), 3);
  // Without the burn box the boot loader page never runs, and no History line is written.
  EXPECT_FALSE(boot->Running());
  EXPECT_FALSE(Console().contains(QStringLiteral("软件下载成功!")));
  EXPECT_FALSE(fs::exists(HistoryFileOfToday("W5")));
  EXPECT_EQ(CurrentTab(), ol::app::kOtherPage);
}

// The board's "@K420V2_RESET" and "@K420V2_END  " make the console give up its port; the
// test-mode entry (with the box unticked, straight away) opens it again. The board here is
// a bare port that this test answers itself.
TEST_F(K420CheckTest, ResetAndEndFromTheBoardEnterTestModeAgainOnTheReopenedPort) {
  ol::sim::SimPort line;
  ol::sim::SimPortOptions port;
  port.com = kK420Com;
  std::string error;
  // The test opens COM42 itself and plays the board, so it decides exactly when each trigger
  // reaches the page.
  ASSERT_TRUE(line.Open(port, &error)) << error;
  const std::string command = "@K420V2_BOARDTEST";
  // Waits (the event loop turning) for the test-mode command and echoes it.
  auto answer = [&] {
    // Fresh for each call and filled across polls, so a command split over several reads is still
    // found.
    std::string got;
    return WaitFor([&] {
      uint8_t buf[64];
      const long n = line.ReadSome(buf, sizeof buf, 1);
      if (n > 0) got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      if (got.find(command) == std::string::npos) return false;
      // Returns the echo's write result, so answer() succeeds only once the echo has gone out.
      return line.Write(reinterpret_cast<const uint8_t*>(command.data()), command.size());
    });
  };
  auto say = [&](const std::string& text) {
    return line.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  Prepare("W1", false);
  QTest::mouseClick(other->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(answer());
  // The second trigger's trailing spaces are part of it and are sent as written.
  for (const char* trigger : {"@K420V2_RESET", "@K420V2_END  "}) {
    SCOPED_TRACE(trigger);
    ASSERT_TRUE(say(std::string("TESTING\r\n") + trigger));
    // A new test-mode command arrives only after the page has reopened the port.
    ASSERT_TRUE(answer());
    const std::string after = std::string("AFTER ") + (trigger + 1);  // no '@': not a request
    ASSERT_TRUE(say(after + "\r\n"));
    EXPECT_TRUE(WaitFor([&] { return Console().contains(QString::fromStdString(after)); })) << Console().toStdString();
  }
  // Each reentry succeeded, so the page never reported a failure to enter test mode.
  EXPECT_FALSE(Console().contains(QStringLiteral("K420无法进入测试模式")));
  EXPECT_TRUE(other->ConnectionRunning());
  other->Stop();
  line.Close();
}

// ---------------------------------------------------------------- CPLD

class CpldButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    tool = home / "ispVM System";
    fs::create_directories(fs::path(tool) / "ispVMEmbedded/Version12");
    // Copied to the path the page expects inside the tool folder; the settings are not touched
    // here, so each test decides whether the tool is configured.
    fs::copy_file(FAKE_CPLD_PLAYER, fs::path(tool) / ol::console::kCpldPlayerInTool);
    // owner_all includes the execute bit, so the copy can be started.
    fs::permissions(fs::path(tool) / ol::console::kCpldPlayerInTool, fs::perms::owner_all);
  }
  void TearDown() override {
    // The player must finish before the page is destroyed.
    if (page) EXPECT_TRUE(page->WaitIdle(15000));
    page.reset();
    ol::ResetAppDirectoryCache();
  }
  // Visibility of the CPLD buttons is fixed here from the "Cpld/ToolDirectory" setting, so tests
  // write it before calling this.
  void MakePage() {
    page = std::make_unique<COtherPage>();
    page->SetMessageBoxHandler([this](const QString& text) { boxes.push_back(text); });
    page->SetFileDialogHandler([this](const QString& kind) {
      dialogKinds.push_back(kind);
      return nextFile;
    });
    page->SetPortListers([] { return std::vector<std::string>{}; }, [] { return std::vector<std::string>{}; });
    page->resize(900, 600);
    page->show();
  }
  QString Vme(const std::string& name, const std::string& script) {
    home.Write(name, script);
    // Returns the full path so the dialog handler can hand it to the page.
    return QString::fromStdString(home / name);
  }
  QString Console() const { return page->Console()->toPlainText(); }

  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  std::string tool;
  std::unique_ptr<COtherPage> page;
  std::vector<QString> boxes;
  std::vector<QString> dialogKinds;
  QString nextFile;
};

TEST_F(CpldButtonsTest, HiddenWithoutTheToolAndNothingOnCtrlEnter) {
  MakePage();
  EXPECT_FALSE(page->CpldOpenButton()->isVisible());
  EXPECT_FALSE(page->CpldDownloadButton()->isVisible());
  // Ctrl+Enter on the console is the key route to a download; with the tool unset it prints
  // nothing.
  QTest::keyClick(page->Console(), Qt::Key_Return, Qt::ControlModifier);
  QTest::qWait(50);
  EXPECT_FALSE(Console().contains(QString::fromUtf8(ol::console::kCpldStarting)));
}

TEST_F(CpldButtonsTest, OpenShowsTheDownloadButtonAndEachOutcomeIsReported) {
  ASSERT_TRUE(ol::WriteSetting("Cpld", "ToolDirectory", tool));
  MakePage();
  EXPECT_TRUE(page->CpldOpenButton()->isVisible());
  EXPECT_FALSE(page->CpldDownloadButton()->isVisible());
  EXPECT_EQ(page->CpldDownloadButton()->text(), QStringLiteral("   下载CPLD    (CTRL + ENTER)"));

  // A cancelled dialog changes nothing.
  QTest::mouseClick(page->CpldOpenButton(), Qt::LeftButton);
  ASSERT_EQ(dialogKinds, std::vector<QString>{QStringLiteral("cpld")});
  EXPECT_FALSE(page->CpldDownloadButton()->isVisible());

  struct Case {
    const char* name;
    const char* script;
    bool ctrlEnter;  // started with the key instead of the button
    const char* outcome;
  } cases[] = {
      {"pass board.vme", "echo Programming...\nsleep 300\necho PASS!\n", false, ol::console::kCpldPassed},
      {"fail.vme", "sleep 300\necho FAIL\nexit 1\n", true, ol::console::kCpldFailed},
      {"silent.vme", "sleep 300\n", false, ol::console::kCpldFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->Console()->clear();
    nextFile = Vme(c.name, c.script);
    QTest::mouseClick(page->CpldOpenButton(), Qt::LeftButton);
    EXPECT_EQ(page->CpldFile(), nextFile.toStdString());
    ASSERT_TRUE(page->CpldDownloadButton()->isVisible());
    EXPECT_EQ(page->StatusText(1), QStringLiteral("打开<%1>文件").arg(QString::fromUtf8(c.name)));

    if (c.ctrlEnter)
      QTest::keyClick(page->Console(), Qt::Key_Return, Qt::ControlModifier);
    else
      QTest::mouseClick(page->CpldDownloadButton(), Qt::LeftButton);
    // Right after the start the console holds only the starting text, with its carriage returns
    // removed.
    EXPECT_EQ(Console(), QString::fromUtf8(ol::console::kCpldStarting).remove(QLatin1Char('\r')));
    EXPECT_FALSE(page->CpldDownloadButton()->isEnabled());
    // A second start while the player runs does nothing.
    QTest::keyClick(page->Console(), Qt::Key_Return, Qt::ControlModifier);
    QTest::mouseClick(page->CpldDownloadButton(), Qt::LeftButton);
    // The download button comes back enabled when the player ends, which marks the outcome.
    ASSERT_TRUE(WaitFor([&] { return page->CpldDownloadButton()->isEnabled(); }, 15000));
    const QString expected = QString::fromUtf8(ol::console::kCpldStarting) + QString::fromUtf8(c.outcome);
    // Exactly the starting text and one outcome, so neither second start added anything.
    EXPECT_EQ(Console(), QString(expected).remove(QLatin1Char('\r')));
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(CpldButtonsTest, ToolRemovedFromTheSettingsSaysNotInstalled) {
  ASSERT_TRUE(ol::WriteSetting("Cpld", "ToolDirectory", tool));
  MakePage();
  nextFile = Vme("x.vme", "echo PASS!\n");
  QTest::mouseClick(page->CpldOpenButton(), Qt::LeftButton);
  ASSERT_TRUE(page->CpldDownloadButton()->isVisible());

  // Clearing the setting after a file is open shows the download button checks the setting at
  // click time.
  ASSERT_TRUE(ol::WriteSetting("Cpld", "ToolDirectory", ""));
  QTest::mouseClick(page->CpldDownloadButton(), Qt::LeftButton);
  // A single box reports the tool missing, and nothing is started.
  ASSERT_EQ(boxes, std::vector<QString>{QString::fromUtf8(ol::console::kCpldNotInstalled)});
  EXPECT_FALSE(Console().contains(QString::fromUtf8(ol::console::kCpldStarting)));
  EXPECT_FALSE(page->CpldOpenButton()->isVisible());
  EXPECT_FALSE(page->CpldDownloadButton()->isVisible());
}

}  // namespace
