// The boot loader page on the offscreen platform: choices, Start, Cancel and one whole run
// per boot type against the simulated devices.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

#include "bootload/BootLoaderPage.h"
#include "bootload/BootTestView.h"
#include "platform/DataDir.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"
#include "sim/BootModel.h"
#include "sim/RomLoaderModel.h"
#include "sim/SysMemModel.h"

namespace {

using ol::test::ScopedEnv;
using ol::test::TempDir;
using ol::test::Com;

// Counts BootRunDone calls whatever their success flag, and keeps the last identity passed.
class RecordingDriver : public ol::BootDriver {
 public:
  void BootRunDone(bool) override { ++done; }
  void SetTerminalIdentity(const std::string& id8) override { identity = id8; }
  int done = 0;
  std::string identity;
};

class BootPageTest : public ::testing::Test {
 protected:
  // The data folder (and its ports/ folder, where the models publish COMn) is this test's.
  BootPageTest() : env_("ORCHARDLINE_HOME", home_.dir()) { ol::ResetAppDirectoryCache(); }
  ~BootPageTest() override { ol::ResetAppDirectoryCache(); }

  void MakePage() {
    page_ = std::make_unique<CBootLoaderPage>();
    // Records every text. The test's answer_ is returned only for questions that offer Cancel;
    // every other box gets Ok.
    page_->SetMessageBoxHandler([this](const QString& text, QMessageBox::StandardButtons buttons) {
      messages_ << text;
      if (buttons & QMessageBox::Cancel) return answer_;
      return QMessageBox::Ok;
    });
    // An empty nextFile_ behaves as a cancelled dialog, which the last Browse in the file-choice
    // test relies on.
    page_->SetFileDialogHandler([this](const QString&) { return nextFile_; });
    ol::BootTimings t;
    // A short self-check settle time keeps the runs against the models quick.
    t.selfCheckSettleMs = 100;
    page_->SetTimings(t);
    page_->show();
  }
  // Writes the bytes into the test's data folder and returns their full path.
  QString File(const std::string& name, const std::vector<uint8_t>& bytes) {
    home_.Write(name, std::string(bytes.begin(), bytes.end()));
    return QString::fromStdString(home_ / name);
  }
  void SelectPort(const QString& name) {
    // The refresh follows the port table; the model's COMn link is in it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page_->PortList()->findText(name) >= 0; }, 3000));
    page_->PortList()->setCurrentIndex(page_->PortList()->findText(name));
  }
  // The run has ended and the texts it queued have been shown.
  bool WaitRunEnd(int ms) {
    // The extra 50 ms lets queued texts reach the widgets before the caller reads them; the result
    // says whether the run ended in time.
    bool ended = QTest::qWaitFor([&] { return !page_->Running(); }, ms);
    QTest::qWait(50);
    return ended;
  }

  TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<CBootLoaderPage> page_;
  QStringList messages_;
  QMessageBox::StandardButton answer_ = QMessageBox::Ok;
  QString nextFile_;
};


TEST_F(BootPageTest, InitialStateAndStartWithoutAFile) {
  MakePage();
  // Five baud choices, with 115200 preselected.
  EXPECT_EQ(page_->BaudList()->count(), 5);
  EXPECT_EQ(page_->BaudList()->currentText(), "115200");
  for (QWidget* w : std::initializer_list<QWidget*>{page_->CtrlButton(), page_->CtrlEdit(), page_->SflashButton(),
                                                    page_->SpaceButton(), page_->FilesysButton(), page_->UserButton()})
    EXPECT_FALSE(w->isEnabled());
  QTest::mouseClick(page_->StartButton(), Qt::LeftButton);
  EXPECT_EQ(messages_, QStringList{"请先打开下载文件"});
  EXPECT_FALSE(page_->Running());
  // With no run in progress, Cancel asks nothing, so the single message is still the one from
  // Start.
  QTest::mouseClick(page_->CancelButton(), Qt::LeftButton);  // idle: nothing asked
  EXPECT_EQ(messages_.size(), 1);
}

TEST_F(BootPageTest, FileChoicesOpenAndCloseTheProductionPrograms) {
  MakePage();
  // 600 bytes of 'x' are not a boot file, so the type stays 0 and the path stays empty.
  nextFile_ = File("other.bin", std::vector<uint8_t>(600, 'x'));
  page_->Browse();
  EXPECT_EQ(messages_.back(), "不支持此文件下载，请确认打开Boot文件!");
  EXPECT_EQ(page_->BootType(), 0);
  EXPECT_TRUE(page_->BootPathEdit()->text().isEmpty());

  nextFile_ = File("boot.bin", ol::sim::BuildBootFile("KALV5-BOOT      ", 3000, "V3.00"));
  page_->Browse();
  EXPECT_EQ(page_->BootType(), 16);
  EXPECT_EQ(page_->TypeEdit()->text(), "KALV5-BOOT      ");
  EXPECT_EQ(page_->VersionEdit()->text(), "V3.00");
  // 3000 / 1024 = 2.9296875, shown with three decimals as 2.930.
  EXPECT_EQ(page_->SizeLabel()->text(), "2.930 KB(3000 Bytes)");
  EXPECT_TRUE(page_->ChecksumEdit()->text().startsWith("0x"));
  EXPECT_TRUE(page_->CtrlButton()->isEnabled());
  EXPECT_TRUE(page_->SflashButton()->isEnabled());

  nextFile_ = File("CTRL_3.01.bin", ol::sim::BuildCtrlProgram('3', 800));
  page_->ChooseCtrl();
  EXPECT_EQ(page_->CtrlVersionEdit()->text(), "3型 V3.01");
  // A type-3 control program enables the file-system choice.
  EXPECT_TRUE(page_->Type3());
  EXPECT_TRUE(page_->FilesysButton()->isEnabled());
  nextFile_ = File("user.bin", ol::sim::BuildUserProgram(400));
  page_->ChooseUser();
  EXPECT_EQ(page_->UserEdit()->text(), nextFile_);
  nextFile_ = File("notuser.bin", ol::sim::BuildSflashProgram(400));
  page_->ChooseUser();
  EXPECT_EQ(messages_.back(), "此文件非KALV5的USER文件，请重新选择!");
  // A refused USER file leaves the earlier choice in place.
  EXPECT_TRUE(page_->UserEdit()->text().endsWith("user.bin"));

  nextFile_ = File("CTRL_2.10.bin", ol::sim::BuildCtrlProgram('2', 800));
  page_->ChooseCtrl();
  EXPECT_EQ(page_->CtrlVersionEdit()->text(), "2型 V2.10");
  EXPECT_FALSE(page_->Type3());
  // Switching to a type-2 control program disables and clears the USER choice.
  EXPECT_FALSE(page_->UserButton()->isEnabled());
  EXPECT_TRUE(page_->UserEdit()->text().isEmpty());

  nextFile_ = File("bad_ctrl.bin", ol::sim::BuildUserProgram(800));
  page_->ChooseCtrl();
  EXPECT_EQ(messages_.back(), "此文件非KALV5的生产测试文件，请重新选择!");

  nextFile_ = File("vex.bin", ol::sim::BuildBootFile("VEX-M3-BOOT     ", 3000));
  page_->Browse();
  // A VEX boot file disables the production-program choices.
  EXPECT_FALSE(page_->CtrlButton()->isEnabled());
  EXPECT_FALSE(page_->SflashEdit()->isEnabled());
  nextFile_.clear();  // a cancelled dialog changes nothing
  page_->Browse();
  // The type stays what the last accepted file set.
  EXPECT_EQ(page_->BootType(), 16);
}

TEST_F(BootPageTest, FactoryProgramRun) {
  ol::sim::BootModel model(Com(5), {});
  ASSERT_TRUE(model.Start());
  MakePage();
  std::vector<uint8_t> file = ol::sim::BuildBootFile("KALV5-CTRL-", 10000);
  nextFile_ = File("factory.bin", file);
  page_->Browse();
  // A "KALV5-CTRL-" boot file gives type 17, against 16 for "KALV5-BOOT".
  EXPECT_EQ(page_->BootType(), 17);
  SelectPort("COM5");
  QTest::mouseClick(page_->StartButton(), Qt::LeftButton);
  EXPECT_TRUE(page_->Running());
  ASSERT_TRUE(WaitRunEnd(20000));
  EXPECT_EQ(page_->StatusLabel()->text(), "本次下装成功!");
  EXPECT_TRUE(page_->StartButton()->isEnabled());
  EXPECT_TRUE(page_->BrowseButton()->isEnabled());
  ASSERT_EQ(model.Programs().size(), 1u);
  EXPECT_EQ(model.Programs()[0].data, file);
  EXPECT_EQ(page_->ElapsedLabel()->text(), "00:00:00");
}

TEST_F(BootPageTest, DrivenRomRun) {
  ol::sim::RomLoaderModel model(Com(6), {});
  ASSERT_TRUE(model.Start());
  MakePage();
  RecordingDriver driver;
  int fronts = 0;
  page_->SetDriver(&driver);
  page_->SetBringToFront([&] { ++fronts; });
  // The file is 30720 bytes plus a 4000-byte tail. Further down, the board memory is checked
  // against the first 22528 bytes and the monitor against the bytes from offset 30720 on.
  std::vector<uint8_t> file = ol::sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 4000);
  ASSERT_TRUE(page_->ChooseBootFile(File("rom.bin", file).toStdString()));
  page_->SetDrivenPort("COM6");
  // Lending the port narrows the list to that single entry.
  EXPECT_EQ(page_->PortList()->count(), 1);
  QTest::qWait(700);  // the port-list refresh leaves the lent port alone
  EXPECT_EQ(page_->PortList()->currentText(), "COM6");
  ASSERT_TRUE(page_->StartDriven());
  ASSERT_TRUE(WaitRunEnd(30000));
  QTest::qWait(50);
  EXPECT_EQ(page_->StatusLabel()->text(), "本次下装成功!");
  EXPECT_EQ(driver.done, 1);
  // The identity is the first eight characters of the boot file's type text.
  EXPECT_EQ(driver.identity, "VOLTAN2-");
  EXPECT_EQ(fronts, 1);
  EXPECT_TRUE(page_->LastRunSucceeded());
  // The driven state ends together with the run.
  EXPECT_FALSE(page_->Driven());
  auto board = model.Boards()[0];
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 22528, board.memory.begin()));
  EXPECT_EQ(board.monitor, std::vector<uint8_t>(file.begin() + 30720, file.end()));
}

TEST_F(BootPageTest, SysMemRunWithProductionPrograms) {
  ol::sim::SysMemModelOptions o;
  // After the image, the USB boot loader appears on COM9; its file-system identity 0x0102 matches
  // the file-system program built below.
  o.usbCom = 9;
  o.usbBoot.selfCheckResult = 0xCC33;
  o.usbBoot.filesysIdentity = 0x0102;
  ol::sim::SysMemModel model(Com(7), o);
  ASSERT_TRUE(model.Start());
  MakePage();
  std::vector<uint8_t> boot = ol::sim::BuildBootFile("KALV5-BOOT      ", 7000);
  nextFile_ = File("boot.bin", boot);
  page_->Browse();
  nextFile_ = File("CTRL_3.02.bin", ol::sim::BuildCtrlProgram('3', 3000));
  page_->ChooseCtrl();
  nextFile_ = File("font.bin", ol::sim::BuildSflashProgram(5000));
  page_->ChooseSflash();
  nextFile_ = File("fs.bin", ol::sim::BuildFilesysProgram(0x0102, 2000));
  page_->ChooseFilesys();
  nextFile_ = File("nor.spa", ol::sim::BuildSpaceTable(600));
  page_->ChooseSpace();
  SelectPort("COM7");
  QTest::mouseClick(page_->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitRunEnd(40000));
  QTest::qWait(50);
  EXPECT_EQ(page_->StatusLabel()->text(), "本次下装成功!");
  EXPECT_EQ(page_->CounterEdit()->text(), "成功下载:1 次");
  std::vector<uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  ASSERT_NE(model.Usb(), nullptr);
  std::string kinds;
  // Collects each program's kind letter in the order the USB boot loader received them.
  for (const auto& p : model.Usb()->Programs()) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, "DCTF");  // no USER program chosen
  QTest::mouseClick(page_->ClearButton(), Qt::LeftButton);
  // Clear resets the counter to 0 and empties its text.
  EXPECT_EQ(page_->Counter(), 0u);
  EXPECT_TRUE(page_->CounterEdit()->text().isEmpty());
}

TEST_F(BootPageTest, CancelQuestionDuringSync) {
  ol::sim::SysMemModelOptions o;
  o.nackSyncs = 1000000;  // a loader that never answers the sync
  ol::sim::SysMemModel model(Com(7), o);
  ASSERT_TRUE(model.Start());
  MakePage();
  nextFile_ = File("boot.bin", ol::sim::BuildBootFile("KALV5-BOOT      ", 3000));
  page_->Browse();
  SelectPort("COM7");
  QTest::mouseClick(page_->StartButton(), Qt::LeftButton);
  QTest::qWait(300);
  answer_ = QMessageBox::Cancel;  // "取消-继续"
  QTest::mouseClick(page_->CancelButton(), Qt::LeftButton);
  // The question is asked while the model is still refusing the sync.
  EXPECT_EQ(messages_.back(), "软件正在下载过程中, 是否退出!\n确认-退出 取消-继续");
  QTest::qWait(1500);
  // Answering Cancel leaves the run going, still in the handshake.
  EXPECT_TRUE(page_->Running());
  EXPECT_EQ(page_->StatusLabel()->text(), "正在握手...");
  answer_ = QMessageBox::Ok;
  // Answering Ok this time ends the run with the user-cancel status.
  QTest::mouseClick(page_->CancelButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitRunEnd(3000));
  QTest::qWait(50);
  EXPECT_EQ(page_->StatusLabel()->text(), "用户取消退出!");
  EXPECT_TRUE(page_->StartButton()->isEnabled());
}

}  // namespace
