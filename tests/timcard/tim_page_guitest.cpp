// The TIM card page on the offscreen platform: start-up, row files, folder import, and
// whole sends and gets against the simulated TIM terminal on a COM port.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidget>
#include <cstdlib>

#include "platform/DataDir.h"
#include "platform/temp_dir.h"
#include "shell/PortComboUi.h"
#include "sim/TimTerminalModel.h"
#include "timcard/TimCardPage.h"
#include "timcard/TimTransfer.h"

namespace {

using ol::sim::TimTerminalModel;
using ol::test::TempDir;
namespace tim = ol::tim;

// Runs queued Qt events in slices of up to 20 ms until done() holds or ms have passed, so the
// page's queued work runs while the test waits. With a done() that never holds, it is a timed
// pause that keeps events flowing.
bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// One message box the page asked for, as recorded by the handler MakePage installs.
struct Box {
  QString text;
  QMessageBox::Icon icon;
};

class TimPageTest : public ::testing::Test {
 protected:
  // The page finds its data folder through ORCHARDLINE_HOME, and AppDirectory caches it, so the
  // cache is reset here and in TearDown. This is why the page's TIMCard folder lands in the temp
  // home.
  void SetUp() override {
    setenv("ORCHARDLINE_HOME", home.dir().c_str(), 1);
    ol::ResetAppDirectoryCache();
  }
  void TearDown() override {
    unsetenv("ORCHARDLINE_HOME");
    ol::ResetAppDirectoryCache();
  }
  // The simulated terminal puts its COM port under the test's home, where the page's port list is
  // expected to find it.
  ol::sim::SimPortOptions PortOptions(int com) {
    ol::sim::SimPortOptions o;
    o.com = com;
    o.portsDir = home.dir() + "ports";
    return o;
  }
  // Every dialog is replaced. Message boxes are recorded and answered with answer, the file
  // chooser returns nextFile and the folder chooser returns nextFolder, with an empty string
  // standing for a cancel. The folder chooser's start folder is kept for checks. The handlers
  // capture this, so the page must not outlive the fixture.
  std::unique_ptr<CTimCardPage> MakePage(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    auto page = std::make_unique<CTimCardPage>();
    page->SetMessageBoxHandler([this, answer](const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons) {
      boxes.push_back({text, icon});
      return answer;
    });
    page->SetFileChooser([this](const QString&) { return nextFile; });
    page->SetFolderChooser([this](const QString&, const QString& start) {
      folderStart = start;
      return nextFolder;
    });
    return page;
  }
  // An ASSERT_GE failure in a void helper only leaves this helper, and the test then goes on with
  // the old selection.
  void SelectPort(CTimCardPage& page, int com) {
    const int i = page.PortList()->findText(QString("COM%1").arg(com));
    ASSERT_GE(i, 0);
    page.PortList()->setCurrentIndex(i);
  }
  // Column 2 holds the row's chosen path.
  QString PathOf(CTimCardPage& page, int row) { return page.Table()->item(row, 2)->text(); }

  TempDir home;
  std::vector<Box> boxes;
  QString nextFile, nextFolder, folderStart;
};

TEST_F(TimPageTest, StartUpWritesTheDefaultTableAndListsPorts) {
  // The terminal starts before the page, so its port already exists when the page builds its port
  // list.
  TimTerminalModel terminal(PortOptions(81), TimTerminalModel::Role::Receiver);
  ASSERT_TRUE(terminal.Start());
  auto page = MakePage();
  EXPECT_EQ(page->PageTitle(), "TIM卡管理");
  EXPECT_EQ(home.Read("TIMCard/TimCard.ini").size(), 324u);
  ASSERT_EQ(page->Table()->rowCount(), 8);
  EXPECT_EQ(page->Table()->item(0, 0)->text(), "EF16");
  EXPECT_EQ(page->Table()->item(0, 1)->text(), "终端参数文件");
  EXPECT_EQ(page->Table()->horizontalHeaderItem(3)->text(), "选取");
  auto* browse = qobject_cast<QPushButton*>(page->Table()->cellWidget(7, 3));
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->text(), "浏览...");
  EXPECT_EQ(page->StatusText(), tim::kTextSelectPort);
  EXPECT_GE(page->PortList()->findText("COM81"), 0);
  // Enter and Esc are swallowed.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(page.get(), &esc);
  EXPECT_TRUE(esc.isAccepted());
}

TEST_F(TimPageTest, RowFilesTextConversionAndFolderImport) {
  auto page = MakePage();
  home.Write("data.bin", "abc");
  nextFile = QString::fromStdString(home / "data.bin");
  page->BrowseRow(1);
  EXPECT_EQ(PathOf(*page, 1), nextFile);

  // An upper-case .TXT is still a hex text file. It is converted into TIMCard under row 0's FID,
  // EF16, and the 5 characters "EF 16" give the 2 bytes EF 01.
  home.Write("hex.TXT", "EF 16");
  nextFile = QString::fromStdString(home / "hex.TXT");
  page->BrowseRow(0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith("该文件需要被转换，才能使用！\r\n转换后文件保存为:\r\n"));
  EXPECT_TRUE(boxes[0].text.endsWith(QString::fromStdString(home / "TIMCard/EF16.bin")));
  EXPECT_EQ(PathOf(*page, 0), QString::fromStdString(home / "TIMCard/EF16.bin"));
  EXPECT_EQ(home.Read("TIMCard/EF16.bin"), "\xEF\x01");

  nextFile.clear();  // cancelled: nothing changes
  page->BrowseRow(1);
  EXPECT_EQ(PathOf(*page, 1), QString::fromStdString(home / "data.bin"));

  home.Mkdir("import");
  home.Write("import/EF18.bin", "x");
  nextFolder = QString::fromStdString(home / "import");
  // Import replaces every row's path, so rows 0 and 1, set above, become empty. The chooser starts
  // in TIMCard the first time and in the last imported folder after that, and a cancel leaves the
  // paths alone.
  page->ImportFolder();
  EXPECT_EQ(folderStart, QString::fromStdString(home / "TIMCard"));
  EXPECT_EQ(PathOf(*page, 0), "");
  EXPECT_EQ(PathOf(*page, 1), "");
  EXPECT_EQ(PathOf(*page, 2), QString::fromStdString(home / "import/EF18.bin"));
  nextFolder.clear();
  page->ImportFolder();
  EXPECT_EQ(folderStart, QString::fromStdString(home / "import"));
  EXPECT_EQ(PathOf(*page, 2), QString::fromStdString(home / "import/EF18.bin"));
}

TEST_F(TimPageTest, SendChecksTheTableFirst) {
  auto page = MakePage();
  page->SendButton()->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, tim::kTextNoFiles);
  // The chosen file is taken without checking that it exists. The send's check then reports it
  // with the path in front and a Critical icon, and no transfer starts.
  nextFile = QString::fromStdString(home / "gone.bin");
  page->BrowseRow(0);
  page->SendButton()->click();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, nextFile + "\r\n此文件路径无效!");
  EXPECT_EQ(boxes[1].icon, QMessageBox::Critical);
  EXPECT_FALSE(page->Busy());
}

TEST_F(TimPageTest, WholeSendFromTheButton) {
  TimTerminalModel terminal(PortOptions(82), TimTerminalModel::Role::Receiver);
  ASSERT_TRUE(terminal.Start());
  auto page = MakePage();
  SelectPort(*page, 82);
  // Row 2 of the default table is EF18, the FID the terminal's session must show.
  std::string big(30000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 3);
  home.Write("a.bin", big);
  nextFile = QString::fromStdString(home / "a.bin");
  page->BrowseRow(2);
  page->SendButton()->click();
  // While the send runs, its button becomes the stop button and the get button and the table are
  // disabled. All of them return once the worker ends.
  EXPECT_EQ(page->SendButton()->text(), "停止下传");
  EXPECT_FALSE(page->GetButton()->isEnabled());
  EXPECT_FALSE(page->Table()->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !page->Busy() && page->SendButton()->text() == "下传TIM信息"; }, 10000));
  EXPECT_EQ(page->StatusText(), tim::kTextSendOk);
  EXPECT_TRUE(page->GetButton()->isEnabled());
  EXPECT_TRUE(page->Table()->isEnabled());
  ASSERT_TRUE(terminal.WaitSessions(1, 3000));
  const auto s = terminal.Sessions().at(0);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].fid, 0xEF18);
  EXPECT_TRUE(std::string(s.files[0].data.begin(), s.files[0].data.end()) == big);
}

TEST_F(TimPageTest, StopButtonEndsAnUnansweredSend) {
  TimTerminalModel terminal(PortOptions(83), TimTerminalModel::Role::Receiver);
  // The no-q fault keeps the terminal from answering, so the send stays busy until it is stopped.
  terminal.SetFault("no-q", 1);
  ASSERT_TRUE(terminal.Start());
  auto page = MakePage();
  SelectPort(*page, 83);
  home.Write("a.bin", "abc");
  nextFile = QString::fromStdString(home / "a.bin");
  page->BrowseRow(0);
  page->SendButton()->click();
  // Runs events for 400 ms without a condition, so the send is under way before the stop.
  WaitFor([] { return false; }, 400);
  EXPECT_TRUE(page->Busy());
  page->SendButton()->click();  // "停止下传"
  ASSERT_TRUE(WaitFor([&] { return !page->Busy() && page->SendButton()->text() == "下传TIM信息"; }, 3000));
  EXPECT_EQ(page->StatusText(), tim::kTextCancelled);
}

TEST_F(TimPageTest, WholeGetFromTheButton) {
  // The sending terminal offers EF16, which row 0 holds, and BEEF, which no row holds, so BEEF is
  // appended as row 8.
  TimTerminalModel terminal(PortOptions(84), TimTerminalModel::Role::Sender,
                            {{0xEF16, {1, 2, 3}}, {0xBEEF, {4, 5}}});
  ASSERT_TRUE(terminal.Start());
  auto page = MakePage();
  SelectPort(*page, 84);
  home.Write("old.bin", "x");
  nextFile = QString::fromStdString(home / "old.bin");
  // Row 5 gets a path before the get so that the clearing of all paths can be seen.
  page->BrowseRow(5);
  page->GetButton()->click();
  EXPECT_EQ(page->GetButton()->text(), "停止获取");
  EXPECT_FALSE(page->SendButton()->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !page->Busy() && page->GetButton()->text() == "获取TIM信息"; }, 10000));
  EXPECT_EQ(page->StatusText(), tim::kTextGetOk);
  ASSERT_EQ(page->Table()->rowCount(), 9);
  EXPECT_EQ(PathOf(*page, 0), QString::fromStdString(home / "TIMCard/EF16.bin"));
  EXPECT_EQ(PathOf(*page, 5), "");  // the table's paths were emptied first
  EXPECT_EQ(page->Table()->item(8, 0)->text(), "BEEF");
  EXPECT_EQ(PathOf(*page, 8), QString::fromStdString(home / "TIMCard/BEEF.bin"));
  EXPECT_EQ(home.Read("TIMCard/EF16.bin"), "\x01\x02\x03");
  EXPECT_EQ(home.Read("TIMCard/BEEF.bin"), "\x04\x05");
  // A row added by a get has no file choice of its own (rows beyond Num).
  nextFile = QString::fromStdString(home / "old.bin");
  page->BrowseRow(8);
  EXPECT_EQ(PathOf(*page, 8), QString::fromStdString(home / "TIMCard/BEEF.bin"));
}

}  // namespace
