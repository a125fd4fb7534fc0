// The download page on the offscreen platform: files opened through OpenPaths (no file
// dialog), message boxes and the confirm dialog answered through the page's handlers,
// runs against the simulated terminal and EEPROM loader on a COM port of the test's
// own ports folder, with the payment-product installation made by the fixture builder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/Pages.h"
#include "download/DownloadPage.h"
#include "download/FileConfirmDlg.h"
#include "download/TerminalFiles.h"
#include "platform/DataDir.h"
#include "platform/Gbk.h"
#include "platform/Settings.h"
#include "platform/temp_dir.h"
#include "serial/PortDiscovery.h"
#include "shell/ButtonBar.h"
#include "shell/FlatButton.h"
#include "shell/MainDialog.h"
#include "shell/PortComboUi.h"
#include "shell/TextProgressCtrl.h"
#include "sim/EepromModel.h"
#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Button = QMessageBox::StandardButton;

constexpr int kSimCom = 900;          // a ports-folder link; no real device has this number
// At 250 ms per countdown second, the ten-second countdown after a download lasts 2.5 s.
constexpr uint32_t kSecondMs = 250;   // countdown second in these tests
constexpr int kRunTimeoutMs = 30000;  // a whole download against the unpaced simulator

// The status at the start of the countdown after a successful download. Tests compare the full
// text to know that a run has reached the countdown.
const QString kCountdownTen = QStringLiteral("下装成功! 过 10 秒后将重新开始..");
// The status a run leaves after a stop answered OK, whether from the question or from the driving
// page.
const QString kUserCancelled = QStringLiteral("用户取消操作!");
// The start of the box text for a port that cannot be opened. The page appends the port and the
// system's reason, so tests match only this prefix.
const QString kPortOpenFailed = QStringLiteral("串口打开失败!可能被其他进程占用.");

// One message box as the page asked for it, kept in call order in the fixture's boxes list.
struct Box {
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// The whole file as bytes. A file that cannot be opened gives an empty vector.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the terminal must receive for a listed file: an OS package whole; a module's
// first imageSize bytes with its class completed.
Bytes ExpectedImage(const std::string& path) {
  Bytes b = ReadAll(path);
  // ClassifyFile gets at most the first 256 bytes, together with the full file size.
  const auto c = ol::ClassifyFile(path, std::span<const uint8_t>(b.data(), std::min<size_t>(b.size(), 256)), b.size());
  if (c.kind == ol::FileKind::OsPackage) return b;
  // For a module, the header's imageSize sets the length, so anything past the image is dropped.
  // CompleteModuleClass then fills in the class field.
  b.resize(ol::ModuleHeader(std::span<const uint8_t>(b.data(), 256)).imageSize());
  ol::CompleteModuleClass(b);
  return b;
}

// Port options with only the COM number set. The terminal and the EEPROM simulators both appear
// under this same number, so SelectPort finds either one.
ol::sim::SimPortOptions SimPort() {
  ol::sim::SimPortOptions o;
  o.com = kSimCom;
  return o;
}

// QTest::qWaitFor keeps processing events while it polls, so the worker's reports reach the page's
// widgets during the wait. It returns false on time-out.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kRunTimeoutMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

class DownloadPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters here. The cached data directory is reset so that ORCHARDLINE_HOME, set by the
    // env member, takes effect. Then the demo installation is built under home/install,
    // InstallPath is pointed at it, and only then is the page built.
    ol::ResetAppDirectoryCache();
    std::string error;
    ASSERT_TRUE(ol::sim::MakeDemoInstallation(home / "install", demo, &error)) << error;
    ASSERT_TRUE(ol::WriteSetting("Download", "InstallPath", demo.folder));
    page = MakePage();
  }
  void TearDown() override {
    // The page first: its destructor stops and waits for a run still going.
    page.reset();
    // The simulators stop only after the page is gone, so a worker cannot be left talking to a
    // stopped device.
    if (terminal) terminal->Stop();
    if (eeprom) eeprom->Stop();
    ol::ResetAppDirectoryCache();
  }

  std::unique_ptr<CDownloadPage> MakePage() {
    auto p = std::make_unique<CDownloadPage>();
    // The handler is installed before show, so any box the page raises is recorded from the start.
    Answer(*p);
    p->SetCountdownSecondMs(kSecondMs);
    p->resize(760, 560);
    p->show();
    return p;
  }

  // Routes the page's message boxes to the test: each is recorded and answered by
  // `answer` (OK when unset).
  void Answer(CDownloadPage& p) {
    p.SetMessageBoxHandler([this](const QString& text, const QString& caption, QMessageBox::Icon icon,
                                  QMessageBox::StandardButtons buttons) {
      // The box is recorded before `answer` runs, so an answer can look at boxes and at the page
      // while its question is open.
      boxes.push_back({text, caption, icon, buttons});
      return answer ? answer(boxes.back()) : QMessageBox::Ok;
    });
  }

  // Writes a program module file into the test folder.
  std::string WriteModule(const std::string& fileName, const ol::sim::ModuleFileSpec& spec) {
    const std::string path = home / fileName;
    // EXPECT rather than ASSERT: the path is returned even when the write failed, and the later
    // checks on the page fail instead.
    EXPECT_TRUE(ol::sim::WriteFileAtomic(path, ol::sim::BuildModuleFile(spec)));
    return path;
  }
  static ol::sim::ModuleFileSpec Module(const std::string& name, const std::string& version = "01-00-00") {
    ol::sim::ModuleFileSpec s;
    s.name = name;
    s.version = version;
    // A 300-byte body keeps the files small. The other fields keep ModuleFileSpec's defaults, so
    // modules differ only where a test sets more.
    s.bodySize = 300;
    return s;
  }

  static QStringList Paths(const std::vector<std::string>& paths) {
    QStringList out;
    for (const auto& p : paths) out << QString::fromStdString(p);
    return out;
  }
  QStringList ListedPaths() const {
    QStringList out;
    // The texts of the list lines, which the tests compare with full file paths.
    for (int i = 0; i < page->FileList()->count(); ++i) out << page->FileList()->item(i)->text();
    return out;
  }
  // The file records must follow the lines of the list box.
  void ExpectRecordsFollowLines() const {
    const auto files = page->Files();
    // An ASSERT inside a helper ends only this helper; the calling test goes on.
    ASSERT_EQ(static_cast<int>(files.size()), page->FileList()->count());
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(QString::fromStdString(files[i].path), page->FileList()->item(static_cast<int>(i))->text()) << i;
  }
  QStringList InfoTexts() const {
    QStringList out;
    // Indexes 0 to 3 are the module name, type, version and a fourth field. The fourth shows the
    // creation time, or the checksum for an EEPROM image.
    for (int i = 0; i < 4; ++i) out << page->InfoEdit(i)->text();
    return out;
  }

  // The controls a run disables.
  std::vector<QWidget*> RunControls() const {
    // Cancel is not among these, because a run enables it while disabling the others.
    return {page->StartButton(), page->DownloadModeButton(), page->RecoveryModeButton(),
            page->DeleteTempOption(), page->FileBar(), page->PortList()};
  }
  bool ControlsEnabled() const {
    for (QWidget* w : RunControls())
      if (!w->isEnabled()) return false;
    return true;
  }
  bool ControlsDisabled() const {
    for (QWidget* w : RunControls())
      if (w->isEnabled()) return false;
    // Busy means all the run controls are disabled and Cancel is enabled. ControlsEnabled does not
    // look at Cancel.
    return page->CancelButton()->isEnabled();
  }

  void SelectPort(CDownloadPage& p, int com) {
    // Refreshing first lists a simulator started moments before, without waiting for the page's
    // own refresh.
    ol::RefreshPortList(*p.PortList());
    const int index = p.PortList()->findText(QStringLiteral("COM%1").arg(com));
    ASSERT_GE(index, 0) << "COM" << com << " is not listed";
    p.PortList()->setCurrentIndex(index);
  }
  void StartTerminal(ol::sim::TerminalOptions options) {
    terminal = std::make_unique<ol::sim::TerminalModel>(SimPort(), std::move(options));
    std::string error;
    ASSERT_TRUE(terminal->Start(&error)) << error;
  }
  ol::sim::TerminalOptions DemoTerminal() const {
    ol::sim::TerminalOptions t;
    // The terminal answers as the demo installation's terminal package.
    t.package = demo.terminal;
    return t;
  }

  ol::test::TempDir home;
  // Declared after home, so home.dir() already exists when this member is constructed.
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  ol::sim::DemoInstallation demo;
  std::unique_ptr<ol::sim::TerminalModel> terminal;
  std::unique_ptr<ol::sim::EepromModel> eeprom;
  std::vector<Box> boxes;
  // Null means every box is answered OK.
  std::function<Button(const Box&)> answer;
  // TearDown resets the page explicitly, before the simulators are stopped.
  std::unique_ptr<CDownloadPage> page;
};

// ---------------------------------------------------------------- the page at rest

TEST_F(DownloadPageTest, StartsIdleInDownloadModeWithEveryControlAndText) {
  EXPECT_TRUE(page->DownloadModeButton()->isChecked());
  EXPECT_FALSE(page->RecoveryModeButton()->isChecked());
  EXPECT_EQ(page->DownloadModeButton()->text(), QStringLiteral("下装模式"));
  EXPECT_EQ(page->RecoveryModeButton()->text(), QStringLiteral("恢复模式"));
  EXPECT_TRUE(page->DeleteTempOption()->isChecked());
  EXPECT_EQ(page->DeleteTempOption()->text(), QStringLiteral("删除终检前临时文件"));
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_EQ(page->CancelButton()->text(), QStringLiteral("取消"));
  const QStringList labels = {QStringLiteral("模块名称:"), QStringLiteral("类型名称:"), QStringLiteral("版本名称:"),
                              QStringLiteral("创建时间:")};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(page->InfoLabel(i)->text(), labels[i]);
    EXPECT_TRUE(page->InfoEdit(i)->isReadOnly());
  }
  EXPECT_TRUE(page->StatusBox()->isReadOnly());
  const QStringList tips = {QStringLiteral("添加"), QStringLiteral("删除"), QStringLiteral("上移"), QStringLiteral("下移")};
  for (int id = CButtonBar::kAddId; id <= CButtonBar::kDownId; ++id)
    EXPECT_EQ(page->FileBar()->Button(id)->toolTip(), tips[id - CButtonBar::kAddId]);
  QStringList groups;
  for (auto* g : page->findChildren<QGroupBox*>()) groups << g->title();
  for (const char* title : {"模式选择", "设置", "下装模式文件信息"}) EXPECT_TRUE(groups.contains(QString::fromUtf8(title)));
  bool portLabel = false;
  for (auto* l : page->findChildren<QLabel*>()) portLabel |= l->text() == QStringLiteral("串口选择：");
  EXPECT_TRUE(portLabel);

  // While idle the stop request is set. Start clears it, and a refused Start or an answered stop
  // sets it again.
  EXPECT_TRUE(page->StopRequestSet());
  EXPECT_FALSE(page->IsRunning());
  // The port list refreshes itself while idle. A run's worker stops that refresh, and it is active
  // again after the run.
  EXPECT_TRUE(page->PortRefreshActive());
  EXPECT_TRUE(ControlsEnabled());

  // Cancel while idle does nothing visible; the close question is not asked.
  QTest::mouseClick(page->CancelButton(), Qt::LeftButton);
  // With no run, QueryStop returns true without asking anything.
  EXPECT_TRUE(page->QueryStop());
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DownloadPageTest, PortListPicksUpASimulatedPortWithinARefresh) {
  StartTerminal(DemoTerminal());
  const QString name = QStringLiteral("COM%1").arg(kSimCom);
  // RefreshPortList is not called here: the page's own refresh must list the new port within 3 s.
  EXPECT_TRUE(WaitFor([&] { return page->PortList()->findText(name) >= 0; }, 3000));
}

TEST_F(DownloadPageTest, EnterAndEscAreSwallowedInThePage) {
  QDialog holder;
  auto* layout = new QVBoxLayout(&holder);
  // The page is put inside a dialog. An Esc that got through would close and hide the dialog, and
  // an Enter that got through would press Start, which shows the no-files box.
  page->setParent(&holder);
  layout->addWidget(page.get());
  holder.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
  for (QWidget* target : {static_cast<QWidget*>(page->StartButton()), static_cast<QWidget*>(page->FileList()),
                          static_cast<QWidget*>(page.get())}) {
    target->setFocus();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
  }
  EXPECT_TRUE(holder.isVisible()) << "Esc reached the dialog";
  // The streamed text is built only on failure, when boxes is not empty, so front() is read only
  // when a box exists.
  EXPECT_TRUE(boxes.empty()) << "Enter pressed Start: " << boxes.front().text.toStdString();
  // Taken out of the dialog before the dialog is destroyed, so the dialog does not delete the page
  // that the fixture's unique_ptr still owns.
  page->setParent(nullptr);
}

// ---------------------------------------------------------------- opening files

TEST_F(DownloadPageTest, OpenListsTheFilesSelectsTheLastAndShowsIt) {
  // The name and type are stored as GBK bytes, and the info edits must show them decoded.
  ol::sim::ModuleFileSpec gbk = Module(ol::Utf8ToGbk("终端参数"), "02-01-07");
  gbk.type = ol::Utf8ToGbk("类型");
  const std::string gbkPath = WriteModule("gbk.APP", gbk);
  std::vector<std::string> paths = demo.moduleFiles;
  paths.push_back(gbkPath);

  EXPECT_TRUE(page->OpenPaths(Paths(paths)));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(ListedPaths(), Paths(paths));
  ExpectRecordsFollowLines();
  // The last opened file is the one selected and shown.
  EXPECT_EQ(page->FileList()->currentRow(), static_cast<int>(paths.size()) - 1);
  EXPECT_EQ(InfoTexts(), (QStringList{QStringLiteral("终端参数"), QStringLiteral("类型"), QStringLiteral("02-01-07"),
                                      QStringLiteral("2026-01-01 08:00")}));
  EXPECT_EQ(page->LastFileName(), QStringLiteral("gbk.APP"));

  // Clicking a line shows its file; the OS package shows its own fields.
  const int os = static_cast<int>(paths.size()) - 2;
  QListWidget* list = page->FileList();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(os)).center());
  EXPECT_EQ(InfoTexts(), (QStringList{QStringLiteral("OSDOWNLOAD"), QString(), QStringLiteral("01-06-05"),
                                      QStringLiteral("2026-01-01 08:00")}));

  page->ClearFileList();
  EXPECT_EQ(page->FileList()->count(), 0);
  EXPECT_EQ(page->FileCount(), 0);
}

TEST_F(DownloadPageTest, RefusedFilesAreReportedAsThePageSays) {
  const std::string good = WriteModule("good.APP", Module("Good"));
  const std::string unknown = home / "notes.txt";
  home.Write("notes.txt", std::string(400, 'x'));
  ol::sim::ModuleFileSpec shortSpec = Module("Short");
  // The header claims a 100000-byte image, while the file holds only 256 + 300 bytes.
  shortSpec.imageSizeField = 100000;
  const std::string shortFile = WriteModule("short.APP", shortSpec);
  const std::string missing = home / "missing.APP";

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool result;
    QString text;
    QString caption;
    QMessageBox::Icon icon;
    int listed;  // files listed afterwards
  };
  // Each case puts a bad file before a good one. An unknown kind only warns, and the good file is
  // still listed. A read failure or an image longer than its file stops the whole call.
  const std::vector<Case> cases = {
      {"unknown file: refused, the next one still taken", {unknown, good}, true,
       QStringLiteral("文件路径名:") + QString::fromStdString(unknown), QStringLiteral("暂不支持该文件下装!"),
       QMessageBox::Warning, 1},
      {"unreadable file: the rest is not looked at", {missing, good}, false,
       QStringLiteral("读取") + QString::fromStdString(missing) + QStringLiteral("文件失败!"), QStringLiteral("错误"),
       QMessageBox::Critical, 0},
      {"image longer than the file: the rest is not looked at", {shortFile, good}, false,
       QStringLiteral("错误的程序文件，不支持该文件下载！\r\n") + QString::fromStdString(shortFile),
       QStringLiteral("错误"), QMessageBox::Critical, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each case, so the list and box counts start at zero.
    page->ClearFileList();
    boxes.clear();
    EXPECT_EQ(page->OpenPaths(Paths(c.paths)), c.result);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].icon, c.icon);
    EXPECT_EQ(page->FileCount(), c.listed);
    ExpectRecordsFollowLines();
  }
}

TEST_F(DownloadPageTest, AddOpensAMultiSelectionDialogThatShowsEveryFile) {
  home.Mkdir("pick");
  const std::string good = home / "pick/good.APP";
  ASSERT_TRUE(ol::sim::WriteFileAtomic(good, ol::sim::BuildModuleFile(Module("Good"))));
  home.Write("pick/README", "no extension");
  const std::string noExtension = home / "pick/README";
  const QString folder = QString::fromStdString(home / "pick");

  QStringList filters;
  bool multi = false;
  int listed = -1;
  page->SetFileDialogHandler([&](QFileDialog& d) {
    // The non-native dialog is a Qt widget tree, so its file model and list view can be found and
    // driven.
    d.setOption(QFileDialog::DontUseNativeDialog);
    filters = d.nameFilters();
    multi = d.fileMode() == QFileDialog::ExistingFiles;
    d.setDirectory(folder);
    auto* model = d.findChild<QFileSystemModel*>();
    auto* view = d.findChild<QListView*>(QStringLiteral("listView"));
    if (!model || !view) return static_cast<int>(QDialog::Rejected);
    // Both files are offered, the one without a dot in its name too.
    WaitFor([&] { return model->rowCount(model->index(folder)) == 2; }, 5000);
    listed = model->rowCount(model->index(folder));
    for (const std::string& path : {good, noExtension})
      view->selectionModel()->select(model->index(QString::fromStdString(path)),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return static_cast<int>(QDialog::Accepted);
  });
  // Set to the checksum label first, to show that opening program files puts the creation-time
  // label back.
  page->InfoLabel(3)->setText(QStringLiteral("校 验 和:"));
  EXPECT_TRUE(page->OpenFiles());
  EXPECT_EQ(filters, QStringList{CDownloadPage::FileFilter()});
  EXPECT_TRUE(multi);
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(page->InfoLabel(3)->text(), QStringLiteral("创建时间:"));
  // The file without an extension is offered, and then refused as an unknown file.
  EXPECT_EQ(ListedPaths(), Paths({good}));
  // Exactly one box, the warning for the file without an extension.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("文件路径名:") + QString::fromStdString(noExtension));

  // Cancelled: nothing changes; the answer says whether files are listed.
  page->SetFileDialogHandler([](QFileDialog&) { return static_cast<int>(QDialog::Rejected); });
  // A cancelled dialog lists nothing and shows no box. The result is true while files are listed,
  // and false once the list has been cleared.
  EXPECT_TRUE(page->OpenFiles());
  page->ClearFileList();
  EXPECT_FALSE(page->OpenFiles());
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(DownloadPageTest, MessageBoxButtonsReadAsTheQuestionsNameThem) {
  const std::string first = WriteModule("a1.APP", Module("Alpha"));
  const std::string second = WriteModule("a2.APP", Module("Alpha", "01-00-09"));
  ASSERT_TRUE(page->OpenPaths(Paths({first})));

  // The real box this time: read its buttons, then press "取消".
  page->SetMessageBoxHandler(nullptr);
  QString caption, okText, cancelText;
  bool clicked = false;
  // A zero timer fires once the box's own event loop runs. It waits for the modal box, reads its
  // title and buttons, and then clicks Cancel.
  QTimer::singleShot(0, [&] {
    WaitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, 5000);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    caption = box->windowTitle();
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) okText = ok->text();
    if (QAbstractButton* cancel = box->button(QMessageBox::Cancel)) {
      cancelText = cancel->text();
      cancel->click();
      clicked = true;
    }
  });
  // Opening a second Alpha module raises the same-module question, which the timer answers.
  EXPECT_TRUE(page->OpenPaths(Paths({second})));
  ASSERT_TRUE(clicked) << "no question was shown";
  EXPECT_EQ(caption, QStringLiteral("警告!"));
  EXPECT_EQ(okText, CDownloadPage::OkButtonText());
  EXPECT_EQ(okText, QStringLiteral("确定"));
  EXPECT_EQ(cancelText, QStringLiteral("取消"));
  EXPECT_EQ(ListedPaths(), Paths({first})) << "Cancel keeps the listed file";
}

TEST_F(DownloadPageTest, SameIdentityAsksCancelKeepsTheOldFileOkMovesTheNewOneToTheEnd) {
  const std::string first = WriteModule("a1.APP", Module("Alpha", "01-00-00"));
  const std::string other = WriteModule("b.APP", Module("Beta"));
  const std::string second = WriteModule("a2.APP", Module("Alpha", "01-00-09"));
  ASSERT_TRUE(page->OpenPaths(Paths({first, other})));

  // The question names the module, and the same name with the same type counts as the same module.
  const QString question = QStringLiteral("模块名为Alpha的文件已经存在，是否覆盖？!\n\n确认－覆盖 取消－不覆盖");
  answer = [](const Box&) { return QMessageBox::Cancel; };
  EXPECT_TRUE(page->OpenPaths(Paths({second})));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, question);
  EXPECT_EQ(boxes[0].caption, QStringLiteral("警告!"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(ListedPaths(), Paths({first, other}));

  answer = nullptr;  // OK
  EXPECT_TRUE(page->OpenPaths(Paths({second})));
  EXPECT_EQ(boxes.size(), 2u);
  // OK drops the old line, appends the new file after the other module, and selects and shows it.
  EXPECT_EQ(ListedPaths(), Paths({other, second}));
  ExpectRecordsFollowLines();
  EXPECT_EQ(page->FileList()->currentRow(), 1);
  EXPECT_EQ(page->InfoEdit(2)->text(), QStringLiteral("01-00-09"));

  // A different type name is a different module.
  ol::sim::ModuleFileSpec alphaOtherType = Module("Alpha");
  alphaOtherType.type = "Other";
  EXPECT_TRUE(page->OpenPaths(Paths({WriteModule("a3.APP", alphaOtherType)})));
  // A different type raises no question, so the box count stays 2.
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(page->FileCount(), 3);
}

TEST_F(DownloadPageTest, FortyFilesAtMostAndTheSelectionStaysWhereItWas) {
  std::vector<std::string> paths;
  // 41 modules with distinct names, so no same-module question gets in the way.
  for (int i = 0; i < 41; ++i) paths.push_back(WriteModule("m" + std::to_string(i) + ".APP", Module("M" + std::to_string(i))));
  EXPECT_FALSE(page->OpenPaths(Paths(paths)));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("超过一次下装最多40个文件的限制!"));
  EXPECT_EQ(boxes[0].caption, QStringLiteral("错误"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  // The first 40 are listed and the 41st brings the limit box. Nothing was selected before the
  // call and nothing is selected after it, so the info edits stay empty.
  EXPECT_EQ(page->FileCount(), 40);
  ExpectRecordsFollowLines();
  EXPECT_EQ(page->FileList()->currentRow(), -1);
  EXPECT_EQ(InfoTexts(), QStringList(4, QString()));

  // Full: one more is refused at once.
  boxes.clear();
  // With 40 files listed, a further file is refused with the same box.
  EXPECT_FALSE(page->OpenPaths(Paths({paths.back()})));
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(page->FileCount(), 40);
}

TEST_F(DownloadPageTest, RemoveUpAndDownFollowTheSelection) {
  const std::string a = WriteModule("a.APP", Module("A")), b = WriteModule("b.APP", Module("B")),
                    c = WriteModule("c.APP", Module("C"));
  ASSERT_TRUE(page->OpenPaths(Paths({a, b, c})));
  // Clicks a file bar button by its id.
  auto bar = [&](int id) { QTest::mouseClick(page->FileBar()->Button(id), Qt::LeftButton); };

  // Removing the last line selects the new last line and shows it.
  ASSERT_EQ(page->FileList()->currentRow(), 2);
  bar(CButtonBar::kDeleteId);
  EXPECT_EQ(ListedPaths(), Paths({a, b}));
  EXPECT_EQ(page->FileList()->currentRow(), 1);
  EXPECT_EQ(page->InfoEdit(0)->text(), QStringLiteral("B"));

  // Down from the first line, then nothing further at the end; up again, nothing above the top.
  page->FileList()->setCurrentRow(0);
  bar(CButtonBar::kDownId);
  EXPECT_EQ(ListedPaths(), Paths({b, a}));
  EXPECT_EQ(page->FileList()->currentRow(), 1);
  // Down on the last line leaves the order as it is.
  bar(CButtonBar::kDownId);
  EXPECT_EQ(ListedPaths(), Paths({b, a}));
  bar(CButtonBar::kUpId);
  EXPECT_EQ(ListedPaths(), Paths({a, b}));
  EXPECT_EQ(page->FileList()->currentRow(), 0);
  bar(CButtonBar::kUpId);
  EXPECT_EQ(ListedPaths(), Paths({a, b}));
  ExpectRecordsFollowLines();

  // Removing a line in the middle keeps the same index selected.
  ASSERT_TRUE(page->OpenPaths(Paths({c})));
  page->FileList()->setCurrentRow(1);
  page->RemoveSelectedFile();
  EXPECT_EQ(ListedPaths(), Paths({a, c}));
  EXPECT_EQ(page->FileList()->currentRow(), 1);
  EXPECT_EQ(page->InfoEdit(0)->text(), QStringLiteral("C"));
  ExpectRecordsFollowLines();

  // Without a selection nothing moves or goes.
  page->FileList()->setCurrentRow(-1);
  page->FileList()->clearSelection();
  // With nothing selected, remove, up and down all leave the list unchanged.
  page->RemoveSelectedFile();
  page->MoveSelectedUp();
  page->MoveSelectedDown();
  EXPECT_EQ(ListedPaths(), Paths({a, c}));

  // Removing the only line leaves no selection and empty info edits.
  page->FileList()->setCurrentRow(0);
  // The first remove takes a and leaves c selected at index 0; the second remove takes c.
  page->RemoveSelectedFile();
  page->RemoveSelectedFile();
  EXPECT_EQ(page->FileCount(), 0);
  EXPECT_EQ(page->FileList()->currentRow(), -1);
  EXPECT_EQ(InfoTexts(), QStringList(4, QString()));
}

TEST_F(DownloadPageTest, RecoveryModeNotesThatListedFilesAreNotUsedAndGreysTheBar) {
  QTest::mouseClick(page->RecoveryModeButton(), Qt::LeftButton);
  EXPECT_TRUE(page->StatusText().isEmpty()) << "no files, no note";
  EXPECT_FALSE(page->FileBar()->isEnabled());
  QTest::mouseClick(page->DownloadModeButton(), Qt::LeftButton);
  EXPECT_TRUE(page->FileBar()->isEnabled());

  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));
  QTest::mouseClick(page->RecoveryModeButton(), Qt::LeftButton);
  EXPECT_TRUE(page->RecoveryModeButton()->isChecked());
  // With files listed, switching to recovery mode shows this note, and the files stay listed.
  EXPECT_EQ(page->StatusText(), QStringLiteral("恢复模式下，文件列表中打开的文件无效!"));
  EXPECT_FALSE(page->FileBar()->isEnabled());
  QTest::mouseClick(page->DownloadModeButton(), Qt::LeftButton);
  EXPECT_TRUE(page->FileBar()->isEnabled());
  EXPECT_EQ(ListedPaths(), Paths(demo.moduleFiles));
}

// ---------------------------------------------------------------- Start refused

TEST_F(DownloadPageTest, StartWithoutFilesInDownloadModeOnlySaysSo) {
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("请先打开下装文件!"));
  // The caption is the application's display name.
  EXPECT_EQ(boxes[0].caption, QGuiApplication::applicationDisplayName());
  EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
  EXPECT_FALSE(page->IsRunning());
  EXPECT_TRUE(ControlsEnabled());
}

TEST_F(DownloadPageTest, StartRefusedByTheConfigurationOrThePortLeavesThePageIdle) {
  const QString install = QStringLiteral("请安装\"支付产品应用软件\"V5.3或以上版本!");
  const QString reinstall = QStringLiteral("请重新安装\"支付产品应用软件\"V5.3或以上版本!");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    QString text;
    QString caption;
  };
  // The cases run in order on one page, each building on the state left by the ones before. The
  // second restores InstallPath, and the fourth writes a configuration that passes, so it and the
  // later port cases reach the port check.
  const std::vector<Case> cases = {
      {"no installation", [&] { ol::WriteSetting("Download", "InstallPath", ""); }, install, QStringLiteral("错误!")},
      {"configured package missing",
       [&] {
         ol::WriteSetting("Download", "InstallPath", demo.folder);
         home.Write("install/DownloadConfig.ini", "[CTLFile]\r\nFileName=Gone.pkg\r\n");
       },
       reinstall, QStringLiteral("错误!")},
      {"configured package empty",
       [&] {
         home.Write("install/Empty.pkg", "");
         home.Write("install/DownloadConfig.ini", "[CTLFile]\r\nFileName=Empty.pkg\r\n");
       },
       reinstall, QStringLiteral("错误!")},
      {"port number 0",
       [&] {
         home.Write("install/DownloadConfig.ini", "[CTLFile]\r\nFileName=VEXBase.pkg\r\n");
         // COM0 and COM1025 lie outside 1 to 1024, and COM999 has no device behind it. All three
         // give the port box.
         page->PortList()->addItem(QStringLiteral("COM0"));
         page->PortList()->setCurrentIndex(page->PortList()->count() - 1);
       },
       kPortOpenFailed, QGuiApplication::applicationDisplayName()},
      {"port number above 1024",
       [&] {
         page->PortList()->addItem(QStringLiteral("COM1025"));
         page->PortList()->setCurrentIndex(page->PortList()->count() - 1);
       },
       kPortOpenFailed, QGuiApplication::applicationDisplayName()},
      {"port without a device",
       [&] {
         page->PortList()->addItem(QStringLiteral("COM999"));
         page->PortList()->setCurrentIndex(page->PortList()->count() - 1);
       },
       kPortOpenFailed, QGuiApplication::applicationDisplayName()},
  };
  // Recovery mode: an empty file list is fine there, so each case reaches its check.
  QTest::mouseClick(page->RecoveryModeButton(), Qt::LeftButton);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    boxes.clear();
    page->Start();
    ASSERT_EQ(boxes.size(), 1u);
    if (c.text == kPortOpenFailed) {
      // The port's text, then the port and the system's reason.
      EXPECT_TRUE(boxes[0].text.startsWith(c.text)) << boxes[0].text.toStdString();
      EXPECT_TRUE(boxes[0].text.contains(page->PortList()->currentText())) << boxes[0].text.toStdString();
    } else {
      EXPECT_EQ(boxes[0].text, c.text);
    }
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(page->IsRunning());
    // After a refused Start the stop request is set again, and Start and the port list can be
    // used.
    EXPECT_TRUE(page->StopRequestSet());
    EXPECT_TRUE(page->StartButton()->isEnabled());
    EXPECT_TRUE(page->PortList()->isEnabled());
  }
}

// ---------------------------------------------------------------- runs

TEST_F(DownloadPageTest, StartDownloadsCountsDownAndCancelAsksUntilOk) {
  ol::sim::TerminalOptions t = DemoTerminal();
  t.resume = false;
  StartTerminal(t);
  SelectPort(*page, kSimCom);
  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  // front() is read only when the check fails, that is, when a box exists.
  ASSERT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
  EXPECT_TRUE(page->IsRunning());
  EXPECT_TRUE(page->OwnRun());
  EXPECT_FALSE(page->StopRequestSet());
  EXPECT_TRUE(ControlsDisabled());
  // The worker, not the click, stops the port refresh, so the test waits for it.
  EXPECT_TRUE(WaitFor([&] { return !page->PortRefreshActive(); }, 5000)) << "the worker stops the port refresh";

  // The terminal receives every module (the factory-test module deleted first), and
  // the page counts down to the next terminal.
  ASSERT_TRUE(WaitFor([&] { return terminal->CompletedDownloads() >= 1; })) << page->StatusText().toStdString();
  const auto images = terminal->Images();
  for (const std::string& path : demo.moduleFiles) {
    const Bytes bytes = ReadAll(path);
    // The terminal keys the images it received by module name, read here from each file's header
    // record.
    const std::string name = ol::FieldText(
        ol::ClassifyFile(path, std::span<const uint8_t>(bytes.data(), 256), bytes.size()).record.moduleName);
    ASSERT_TRUE(images.count(name)) << name;
    EXPECT_EQ(images.at(name), ExpectedImage(path)) << name;
  }
  EXPECT_EQ(terminal->Sessions().front().deletes, std::vector<std::string>{"FactTestSRAM"});
  ASSERT_TRUE(WaitFor([&] { return page->StatusText() == kCountdownTen; }, 10000)) << page->StatusText().toStdString();

  // Cancel, answered Cancel: while the question is open the worker changes nothing;
  // afterwards the run goes on.
  bool heldWhileAsking = false;
  // The answer runs while the question is open. It takes in reports already queued and notes the
  // status and progress. It then sleeps three countdown seconds (750 ms, enough for the countdown
  // to move on), processes events again and checks that nothing changed.
  answer = [&](const Box&) {
    QTest::qSleep(50);
    QApplication::processEvents();  // what the worker reported before the question
    const QString status = page->StatusText();
    const int pos = page->Progress()->GetPos();
    QTest::qSleep(3 * kSecondMs);
    QApplication::processEvents();
    heldWhileAsking = page->StatusText() == status && page->Progress()->GetPos() == pos;
    return QMessageBox::Cancel;
  };
  QTest::mouseClick(page->CancelButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("软件正在下装中，是否确定退出？\n\n确定-退出  取消-继续"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_TRUE(heldWhileAsking);
  // Answered Cancel, the run keeps going: the stop request stays clear.
  EXPECT_FALSE(page->StopRequestSet());
  const QString afterCancel = page->StatusText();
  // The countdown resumes and changes the status within 5 s.
  EXPECT_TRUE(WaitFor([&] { return page->StatusText() != afterCancel; }, 5000)) << "the run went on";
  EXPECT_TRUE(page->IsRunning());

  // Cancel, answered OK: the run ends at its next check and gives the page back.
  answer = nullptr;
  QTest::mouseClick(page->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.size(), 2u);
  // OK sets the stop request at once, and the run ends at its next check.
  EXPECT_TRUE(page->StopRequestSet());
  ASSERT_TRUE(WaitFor([&] { return !page->IsRunning() && page->StartButton()->isEnabled(); }, 10000));
  EXPECT_EQ(page->StatusText(), kUserCancelled);
  EXPECT_TRUE(ControlsEnabled());
  // The end of the run restarts the port refresh.
  EXPECT_TRUE(page->PortRefreshActive());
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(DownloadPageTest, RecoveryModeSendsTheBaseSystemPackage) {
  StartTerminal(DemoTerminal());
  SelectPort(*page, kSimCom);
  QTest::mouseClick(page->RecoveryModeButton(), Qt::LeftButton);
  page->Start();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
  ASSERT_TRUE(WaitFor([&] { return terminal->CompletedDownloads() >= 1; })) << page->StatusText().toStdString();
  const auto sessions = terminal->Sessions();
  std::vector<std::string> names;
  for (const auto& e : sessions.front().moduleList) names.push_back(e.name);
  // Recovery mode sends the base system package's three modules, in this order, as the terminal's
  // module list.
  EXPECT_EQ(names, (std::vector<std::string>{"FactTestSRAM", "OSDOWNLOAD", "PrinterDrv"}));

  // With `answer` null the question is answered OK, so QueryStop returns true.
  EXPECT_TRUE(page->QueryStop());  // answered OK
  ASSERT_TRUE(WaitFor([&] { return !page->IsRunning(); }, 10000));
  QApplication::processEvents();
  EXPECT_TRUE(page->RecoveryModeButton()->isChecked());
  EXPECT_TRUE(page->StartButton()->isEnabled());
  EXPECT_FALSE(page->FileBar()->isEnabled()) << "recovery mode keeps the file bar grey";
}

TEST_F(DownloadPageTest, ExternalDownloadRunsOnceOnTheCallersThreadAndPort) {
  StartTerminal(DemoTerminal());
  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));
  // Recovery mode is selected here, yet the external run later downloads in download mode.
  QTest::mouseClick(page->RecoveryModeButton(), Qt::LeftButton);

  // Configuration failure: nonzero, box shown, page left enabled.
  ol::WriteSetting("Download", "InstallPath", "");
  // The caller's own port, opened here as a driving page would open it.
  ol::SerialComm port;
  port.SetPort(kSimCom);
  ASSERT_TRUE(port.Open() && port.Setup() && port.SetLine(115200));
  // Runs off the UI thread, like a driving page's worker, and blocks there until the run ends.
  auto failed = std::async(std::launch::async, [&] { return page->RunExternalDownload(port, ol::StopToken()); });
  ASSERT_TRUE(WaitFor([&] { return failed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  EXPECT_NE(failed.get(), 0);
  // The box reaches the handler only after the call has returned, so the test waits for it.
  ASSERT_TRUE(WaitFor([&] { return !boxes.empty(); }, 2000));
  EXPECT_EQ(boxes[0].text, QStringLiteral("请安装\"支付产品应用软件\"V5.3或以上版本!"));
  EXPECT_TRUE(ControlsEnabled());
  EXPECT_FALSE(page->IsRunning());

  // A single download in download mode, no countdown; the caller's port stays open.
  ol::WriteSetting("Download", "InstallPath", demo.folder);
  // The terminal stays silent until the page was seen busy.
  terminal->SetFault(ol::sim::TerminalModel::kFaultSilent, 1);
  auto run = std::async(std::launch::async, [&] { return page->RunExternalDownload(port, ol::StopToken()); });
  EXPECT_TRUE(WaitFor([&] { return ControlsDisabled(); }, 5000));
  EXPECT_TRUE(page->IsRunning());
  // Once the page has been seen busy, the terminal is allowed to answer.
  terminal->SetFault(ol::sim::TerminalModel::kFaultSilent, 0);
  ASSERT_TRUE(WaitFor([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(run.get(), 0) << page->StatusText().toStdString();
  EXPECT_EQ(terminal->CompletedDownloads(), 1u);
  // One image for each demo module file.
  EXPECT_EQ(terminal->Images().size(), demo.moduleFiles.size());
  // The caller's port stays open, and OwnRun is false because the run belongs to the caller.
  EXPECT_TRUE(port.IsOpen());
  EXPECT_FALSE(page->OwnRun());
  EXPECT_TRUE(WaitFor([&] { return ControlsEnabled(); }, 2000));
  // The page is back in download mode after the run, although recovery mode was chosen earlier.
  EXPECT_TRUE(page->DownloadModeButton()->isChecked());
  // No success countdown: an external run is a single download.
  EXPECT_FALSE(page->StatusText().contains(QStringLiteral("下装成功")));
  // Still only the configuration box from the first call.
  EXPECT_EQ(boxes.size(), 1u);
}

// An answered stop ends the run within milliseconds whatever the worker is waiting for:
// the stop wakes the port's read instead of waiting out the protocol's time-out.
TEST_F(DownloadPageTest, AnAnsweredStopEndsTheRunDuringEachKindOfWait) {
  struct Case {
    const char* what;
    const char* fault;  // the terminal's fault switch, or null
    long value;
    const char* frameFault;
    long frame;
    QString reached;  // the status that shows the worker is at its wait (empty: the countdown)
  };
  // The fault switches and values go to the simulator as they stand. Each case holds the terminal
  // at a different wait.
  const std::vector<Case> cases = {
      {"wake-up probing", ol::sim::TerminalModel::kFaultSilent, 1, nullptr, 0, QStringLiteral("正在连接POS...")},
      {"the module list's reply", ol::sim::TerminalModel::kFaultReply, 2, ol::sim::TerminalModel::kFaultReplyFrame, -1,
       QString()},
      {"a data frame's acknowledgement", ol::sim::TerminalModel::kFaultAck, 2, ol::sim::TerminalModel::kFaultAckFrame, 1,
       QStringLiteral("正在下装文件...")},
      {"the countdown", nullptr, 0, nullptr, 0, kCountdownTen},
  };
  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new terminal, so no fault or state carries over from the case before.
    if (terminal) terminal->Stop();
    ol::sim::TerminalOptions t = DemoTerminal();
    t.resume = false;
    StartTerminal(t);
    SelectPort(*page, kSimCom);
    if (c.fault) terminal->SetFault(c.fault, c.value);
    if (c.frameFault) terminal->SetFault(c.frameFault, c.frame);

    page->Start();
    ASSERT_TRUE(page->IsRunning());
    if (!c.reached.isEmpty()) {
      ASSERT_TRUE(WaitFor([&] { return page->StatusText().startsWith(c.reached); }, 10000))
          << page->StatusText().toStdString();
    }
    // Well inside the wait: nothing changes for a while (the protocol's time-outs are
    // seconds long; a countdown second here is kSecondMs).
    QTest::qWait(c.reached == kCountdownTen ? 50 : 300);
    ASSERT_TRUE(page->IsRunning());
    // Only the countdown case has a finished download at this point.
    EXPECT_EQ(terminal->CompletedDownloads(), c.reached == kCountdownTen ? 1u : 0u);

    QElapsedTimer sinceAnswer;
    // The timer starts inside the answer, so it measures from the OK to the end of the run.
    answer = [&](const Box&) {
      sinceAnswer.start();
      return QMessageBox::Ok;
    };
    EXPECT_TRUE(page->QueryStop());
    ASSERT_TRUE(WaitFor([&] { return !page->IsRunning(); }, 10000));
    const qint64 ms = sinceAnswer.elapsed();
    std::printf("stop during %s: %lld ms\n", c.what, static_cast<long long>(ms));
    // The 500 ms bound is well below the protocol's time-outs, so passing it shows the stop woke
    // the read.
    EXPECT_LT(ms, 500) << "the stop waited for the protocol's time-out";
    ASSERT_TRUE(WaitFor([&] { return page->StartButton()->isEnabled(); }, 2000));
    EXPECT_EQ(page->StatusText(), kUserCancelled);
    answer = nullptr;
  }
}

// A driving page's single download stops as quickly, from the download page's question
// or from the driving page, and the caller's port keeps the caller's stop token.
TEST_F(DownloadPageTest, ASingleDownloadForADrivingPageStopsAtOnceAndGivesThePortBack) {
  ol::sim::TerminalOptions t = DemoTerminal();
  t.resume = false;
  StartTerminal(t);
  // The terminal holds back a data frame's acknowledgement, so each single download is in the
  // middle of a file when it is stopped.
  terminal->SetFault(ol::sim::TerminalModel::kFaultAck, 2);
  terminal->SetFault(ol::sim::TerminalModel::kFaultAckFrame, 1);
  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));
  ol::SerialComm port;
  port.SetPort(kSimCom);
  ASSERT_TRUE(port.Open() && port.Setup() && port.SetLine(115200));
  ol::StopSource callerStop;
  // The caller's token on the port, checked after each run to be back in place.
  port.SetStopToken(callerStop.Token());

  // The driving page asks on the UI thread: refused, the window must not freeze.
  EXPECT_EQ(page->RunExternalDownload(port, callerStop.Token()), 1);
  EXPECT_FALSE(page->IsRunning());

  for (const bool fromQuestion : {true, false}) {
    SCOPED_TRACE(fromQuestion ? "Cancel answered OK on the download page" : "the driving page stops");
    terminal->ForgetResume();
    auto run = std::async(std::launch::async, [&] { return page->RunExternalDownload(port, callerStop.Token()); });
    ASSERT_TRUE(WaitFor([&] { return page->StatusText().startsWith(QStringLiteral("正在下装文件...")); }, 10000))
        << page->StatusText().toStdString();
    QTest::qWait(300);
    ASSERT_TRUE(page->IsRunning());
    // A driving page's run is not the page's own run.
    EXPECT_FALSE(page->OwnRun());

    QElapsedTimer sinceStop;
    if (fromQuestion) {
      answer = [&](const Box&) {
        sinceStop.start();
        return QMessageBox::Ok;
      };
      EXPECT_TRUE(page->QueryStop());
    } else {
      sinceStop.start();
      // The driving page's stop, with no question asked.
      page->StopExternalDownload();
    }
    ASSERT_TRUE(WaitFor([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    const qint64 ms = sinceStop.elapsed();
    std::printf("single download stop (%s): %lld ms\n", fromQuestion ? "question" : "driving page",
                static_cast<long long>(ms));
    EXPECT_LT(ms, 500);
    // A stopped run returns nonzero.
    EXPECT_NE(run.get(), 0);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(port.GetStopToken().StopRequested()) << "the caller's own token is back on its port";
    EXPECT_TRUE(WaitFor([&] { return ControlsEnabled(); }, 2000));
    answer = nullptr;
  }

  // The page's own run is not the driving page's to stop.
  terminal->SetFault(ol::sim::TerminalModel::kFaultAck, 0);
  terminal->SetFault(ol::sim::TerminalModel::kFaultSilent, 1);
  port.Close();
  SelectPort(*page, kSimCom);
  page->Start();
  ASSERT_TRUE(page->IsRunning());
  // StopExternalDownload leaves the page's own run alone: it keeps running, and its stop request
  // stays clear.
  page->StopExternalDownload();
  QTest::qWait(100);
  EXPECT_TRUE(page->IsRunning());
  EXPECT_FALSE(page->StopRequestSet());
}

TEST_F(DownloadPageTest, ClosingTheMainWindowDuringARunAsksFirst) {
  // The fixture's page is destroyed, and the main window's own download page, taken from handles,
  // is used instead.
  page.reset();
  ol::sim::TerminalOptions t = DemoTerminal();
  StartTerminal(t);
  terminal->SetFault(ol::sim::TerminalModel::kFaultSilent, 1);  // the worker probes until stopped

  ol::app::PageHandles handles;
  const std::unique_ptr<CMainDialog> window = ol::app::CreateMainWindow(&handles);
  CDownloadPage& p = *handles.download;
  Answer(p);
  window->show();
  SelectPort(p, kSimCom);
  ASSERT_TRUE(p.OpenPaths(Paths(demo.moduleFiles)));
  p.Start();
  ASSERT_TRUE(p.IsRunning());
  ASSERT_TRUE(WaitFor([&] { return p.StatusText() == QStringLiteral("正在连接POS..."); }, 5000));

  answer = [](const Box&) { return QMessageBox::Cancel; };
  // Cancel to the close question: close() returns false, the window stays and the run goes on.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, CDownloadPage::QuestionText());
  QTest::qWait(100);
  EXPECT_TRUE(p.IsRunning());

  answer = nullptr;
  // OK: close() returns only after the worker has stopped.
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(p.IsRunning()) << "the window waited for the stopped worker";
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(DownloadPageTest, DestroyingThePageDuringARunStopsAndWaitsForTheWorker) {
  StartTerminal(DemoTerminal());
  terminal->SetFault(ol::sim::TerminalModel::kFaultSilent, 1);
  SelectPort(*page, kSimCom);
  ASSERT_TRUE(page->OpenPaths(Paths(demo.moduleFiles)));
  page->Start();
  ASSERT_TRUE(page->IsRunning());
  // A short wait lets the worker start probing the silent terminal.
  QTest::qWait(100);
  page.reset();  // returns only once the worker has ended
  SUCCEED();
}

// ---------------------------------------------------------------- EEPROM images

TEST_F(DownloadPageTest, EepromImageIsConfirmedThenSentTerminalAfterTerminal) {
  // The EEPROM loader simulator takes the terminal's place under the same COM number.
  eeprom = std::make_unique<ol::sim::EepromModel>(SimPort());
  std::string error;
  ASSERT_TRUE(eeprom->Start(&error)) << error;
  SelectPort(*page, kSimCom);
  // A listed module, to show that an EEPROM image replaces the list.
  ASSERT_TRUE(page->OpenPaths(Paths({demo.moduleFiles[0]})));

  const Bytes image = ReadAll(demo.eepromImage);
  const QString path = QString::fromStdString(demo.eepromImage);
  QStringList shown;
  QString title, note;
  // Records the dialog's title, note and fields, then accepts.
  page->SetConfirmHandler([&](CFileConfirmDlg& d) {
    title = d.windowTitle();
    note = d.Note();
    shown = {d.ModuleName(), d.TypeName(), d.Description(), d.DriverIndex(), d.HardwareVersion(), d.ChecksumText()};
    return static_cast<int>(QDialog::Accepted);
  });
  // The rest of the selection is ignored once an EEPROM image is met.
  EXPECT_TRUE(page->OpenPaths({path, QString::fromStdString(demo.moduleFiles[1])}));
  EXPECT_EQ(title, path);
  EXPECT_EQ(note, QStringLiteral("请核对信息，选择确认后，只能下载当前文件。"));
  const QString checksum = QString::fromStdString(ol::EepromChecksumText(image));
  EXPECT_EQ(shown, (QStringList{QStringLiteral("Keypad"), QStringLiteral("KP-200"), QStringLiteral("Keypad EEPROM"),
                                QStringLiteral("01"), QStringLiteral("HW1.0"), checksum}));
  // The fourth info field now carries the checksum label and value.
  EXPECT_EQ(page->InfoLabel(3)->text(), QStringLiteral("校 验 和:"));
  EXPECT_EQ(InfoTexts(), (QStringList{QStringLiteral("Keypad"), QStringLiteral("KP-200"), QStringLiteral("HW1.0"), checksum}));
  EXPECT_EQ(page->FileCount(), 0);
  EXPECT_EQ(page->FileList()->count(), 0);
  EXPECT_EQ(page->EepromImagePath(), path);
  // Accepting the dialog starts the run at once, without Start.
  EXPECT_TRUE(page->IsRunning());
  EXPECT_TRUE(ControlsDisabled());

  // The loader's first record holds the bytes it received, which must equal the image file.
  ASSERT_TRUE(eeprom->WaitForRecords(1, 10000));
  const auto record = eeprom->Records().front();
  EXPECT_TRUE(record.ok) << record.error;
  EXPECT_EQ(record.image, image);
  // Only the prefix is matched, because the countdown number keeps changing.
  EXPECT_TRUE(WaitFor([&] { return page->StatusText().startsWith(QStringLiteral("下装成功! 过 ")); }, 5000));

  // The stop is seen while waiting for the next terminal's '@'.
  eeprom->SetFault(ol::sim::EepromModel::kFaultSilent, 1);
  EXPECT_TRUE(page->QueryStop());
  ASSERT_TRUE(WaitFor([&] { return !page->IsRunning() && page->StartButton()->isEnabled(); }, 10000));
  EXPECT_EQ(page->StatusText(), kUserCancelled);
  EXPECT_TRUE(ControlsEnabled());

  // A later open of program files shows their creation time again.
  ASSERT_TRUE(page->OpenPaths(Paths({demo.moduleFiles[0]})));
  EXPECT_EQ(page->InfoLabel(3)->text(), QStringLiteral("创建时间:"));
}

TEST_F(DownloadPageTest, EepromImageCancelledOrTooLargeStartsNothing) {
  ASSERT_TRUE(page->OpenPaths(Paths({demo.moduleFiles[0]})));
  int confirms = 0;
  page->SetConfirmHandler([&](CFileConfirmDlg&) {
    ++confirms;
    return static_cast<int>(QDialog::Rejected);
  });
  // Rejected, so no run starts, and the listed module and the creation-time label stay.
  EXPECT_TRUE(page->OpenPaths({QString::fromStdString(demo.eepromImage)}));
  EXPECT_EQ(confirms, 1);
  EXPECT_FALSE(page->IsRunning());
  EXPECT_EQ(page->FileCount(), 1) << "a cancelled image leaves the list alone";
  EXPECT_EQ(page->InfoLabel(3)->text(), QStringLiteral("创建时间:"));

  struct Case {
    const char* name;
    size_t size;
    const char* text;
  };
  // A .C64 image of 8193 bytes is over its 8192-byte limit, and a .C02 file of 65537 bytes is over
  // 64 KiB. Both are refused with an error box before the confirm dialog opens.
  for (const Case& c : {Case{"big.C64", 8193, "EEPROM映像文件超过8192字节，不支持该文件下载！\r\n"},
                        Case{"huge.C02", 64 * 1024 + 1, "文件超过64K字节，不支持该文件下载！\r\n"}}) {
    SCOPED_TRACE(c.name);
    ol::sim::EepromImageSpec spec;
    spec.size = c.size;
    ASSERT_TRUE(ol::sim::WriteFileAtomic(home / c.name, ol::sim::BuildEepromImage(spec)));
    boxes.clear();
    EXPECT_FALSE(page->OpenPaths({QString::fromStdString(home / c.name)}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.text) + QString::fromStdString(home / c.name));
    EXPECT_EQ(boxes[0].caption, QStringLiteral("错误"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(confirms, 1) << "refused before the dialog";
    EXPECT_FALSE(page->IsRunning());
  }
}

TEST_F(DownloadPageTest, ConfirmDialogRefusesFilesOver64KiBAndReadsShortFilesAsFF) {
  const std::string huge = home / "huge.C02";
  ASSERT_TRUE(ol::sim::WriteFileAtomic(huge, Bytes(64 * 1024 + 1, 0x11)));
  CFileConfirmDlg refused(QString::fromStdString(huge));
  QString error, caption;
  // Load reports the error text and caption through its out-parameters, and the dialog keeps no
  // bytes.
  EXPECT_FALSE(refused.Load(&error, &caption));
  EXPECT_EQ(error, QStringLiteral("文件超过64K字节，不支持该文件下载！\r\n") + QString::fromStdString(huge));
  EXPECT_EQ(caption, QStringLiteral("错误"));
  EXPECT_TRUE(refused.FileBytes().empty());

  CFileConfirmDlg missing(QString::fromStdString(home / "none.C02"));
  EXPECT_FALSE(missing.Load(&error, &caption));
  EXPECT_EQ(error, QStringLiteral("读取") + QString::fromStdString(home / "none.C02") + QStringLiteral("文件失败!"));

  // A 64 KiB file is the largest taken; the checksum of a short file counts the bytes
  // up to the next multiple of 128 as 0xFF.
  const std::string full = home / "full.C02";
  // 65536 zero bytes, exactly 64 KiB and a multiple of 128, so there is no padding and the
  // checksum is 0.
  ASSERT_TRUE(ol::sim::WriteFileAtomic(full, Bytes(64 * 1024, 0)));
  CFileConfirmDlg largest(QString::fromStdString(full));
  EXPECT_TRUE(largest.Load());
  EXPECT_EQ(largest.ChecksumText(), QStringLiteral("0x00000000"));

  const std::string tiny = home / "tiny.C02";
  // 100 zero bytes are padded to 128 with 28 bytes of 0xFF, and 28 × 255 = 7140 = 0x1BE4.
  ASSERT_TRUE(ol::sim::WriteFileAtomic(tiny, Bytes(100, 0)));
  CFileConfirmDlg shortFile(QString::fromStdString(tiny));
  ASSERT_TRUE(shortFile.Load());
  // The dialog's title is the file path.
  EXPECT_EQ(shortFile.windowTitle(), QString::fromStdString(tiny));
  EXPECT_EQ(shortFile.ChecksumText(), QStringLiteral("0x00001BE4"));  // 28 x 0xFF
  EXPECT_EQ(shortFile.ConfirmButton()->text(), QStringLiteral("确认"));
  EXPECT_EQ(shortFile.CancelButton()->text(), QStringLiteral("取消"));
}

}  // namespace
