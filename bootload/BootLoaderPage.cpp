/*
 * Builds the page, lets the operator choose a boot file and the production programs, and starts a
 * BootWorker run on host_. Each file choice goes through the ol:: file tests, and the results are
 * kept in page fields (bootType_, downloadLength_, type3_, filesysIdentity_) that Start copies
 * into a BootJob. The worker reaches the widgets only through the nested View, whose calls are
 * posted to the UI thread. After a run, RunEnded copies the worker's length, identity and outcome
 * back and, in driven mode, gives the port list back to the system. cancel_ is reset by each Start
 * and set by AskToStop and StopNow.
 */
#include "bootload/BootLoaderPage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "serial/PortDiscovery.h"

namespace {

// Passes the explicit size, so the conversion does not stop at an embedded NUL.
QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string ToUtf8(const QString& s) { return s.toUtf8().toStdString(); }
std::string ToPath(const QString& s) { return QFile::encodeName(s).toStdString(); }

// The filter strings go to ChooseFile unchanged, so a file-dialog seam receives exactly these
// texts.
const QString kBinFilter = QStringLiteral("BIN Files(*.bin) (*.bin)");
const QString kSpaFilter = QStringLiteral("SPA Files(*.spa) (*.spa)");

}  // namespace

// The worker's view: every call is queued to the UI thread in order.
class CBootLoaderPage::View : public ol::BootView {
 public:
  explicit View(CBootLoaderPage& page) : page_(page) {}
  // The text is converted to a QString on the worker thread and captured by value, so the posted
  // lambda never refers to the caller's string.
  void SetStatus(const std::string& t) override {
    Post([this, q = FromUtf8(t)] { page_.statusLabel->setText(q); });
  }
  void SetElapsed(const std::string& t) override {
    Post([this, q = FromUtf8(t)] { page_.elapsedLabel->setText(q); });
  }
  void SetSizeText(const std::string& t) override {
    Post([this, q = FromUtf8(t)] { page_.sizeLabel->setText(q); });
  }
  void SetCounterText(const std::string& t) override {
    Post([this, q = FromUtf8(t)] { page_.counterEdit->setText(q); });
  }
  void SetProgressRange(int lo, int hi) override {
    Post([this, lo, hi] { page_.progress->SetRange(lo, hi); });
  }
  void SetProgressPos(int pos) override {
    Post([this, pos] { page_.progress->SetPos(pos); });
  }
  void ShowMessage(const std::string& t) override {
    Post([this, q = FromUtf8(t)] { page_.MessageBox(q); });
  }
  void SetRunControls(bool enabled) override {
    Post([this, enabled] { page_.SetRunControls(enabled); });
  }
  // Not posted: it is called on the worker thread and returns the host's answer directly, waiting
  // while the operator's stop question is open.
  bool CancelCheckpoint() override { return page_.host_.Checkpoint(); }
  void BringToFront() override {
    Post([this] {
      // With no bring-to-front callback set, the posted call does nothing.
      if (page_.bringToFront_) page_.bringToFront_();
    });
  }
  void SignalDriverDone(bool succeeded) override {
    Post([this, succeeded] {
      // driver_ is tested when the lambda runs on the UI thread, not when it is posted; without a
      // driver the outcome is dropped.
      if (page_.driver_) page_.driver_->BootRunDone(succeeded);
    });
  }
  void SetDriverIdentity(const std::string& id8) override {
    Post([this, id8] {
      if (page_.driver_) page_.driver_->SetTerminalIdentity(id8);
    });
  }

 private:
  void Post(std::function<void()> fn) { page_.host_.Post(std::move(fn)); }
  CBootLoaderPage& page_;
};

// Members are built in declaration order, so cancel_ and view_ exist before host_, which is
// declared last.
CBootLoaderPage::CBootLoaderPage(QWidget* parent)
    : QWidget(parent), cancel_(std::make_unique<ol::BootCancel>()), view_(std::make_unique<View>(*this)), host_(this) {
  BuildControls();
  // The list is filled once here; after that the timer refreshes it every kPortRefreshMs (500 ms),
  // except while driven_ holds a lent port.
  ol::FillPortList(*portList);
  connect(&portTimer_, &QTimer::timeout, this, [this] {
    if (!driven_) ol::RefreshPortList(*portList);
  });
  portTimer_.start(kPortRefreshMs);
}

// Sets the stop request and the cancel flag first, then waits at most kDestroyWaitMs for the
// worker before the members it uses are destroyed.
CBootLoaderPage::~CBootLoaderPage() {
  StopNow();
  host_.WaitIdle(CRunHost::kDestroyWaitMs);
}

void CBootLoaderPage::BuildControls() {
  auto* top = new QVBoxLayout(this);

  auto* settings = new QGroupBox(QStringLiteral("设置"), this);
  auto* sl = new QGridLayout(settings);
  portList = new CPortCombo(settings);
  baudList = new QComboBox(settings);
  // Start reads currentText() as the baud rate; index 0 makes 115200 the default.
  baudList->addItems({"115200", "57600", "38400", "28800", "9600"});
  baudList->setCurrentIndex(0);
  sl->addWidget(new QLabel(QStringLiteral("串口号："), settings), 0, 0);
  sl->addWidget(portList, 0, 1);
  sl->addWidget(new QLabel(QStringLiteral("波特率："), settings), 1, 0);
  sl->addWidget(baudList, 1, 1);
  top->addWidget(settings);

  auto* bootGroup = new QGroupBox(QStringLiteral("打开Boot或出厂预装软件"), this);
  auto* bl = new QGridLayout(bootGroup);
  browseButton = new QPushButton(QStringLiteral("浏览..."), bootGroup);
  bootPathEdit = new QLineEdit(bootGroup);
  typeEdit = new QLineEdit(bootGroup);
  versionEdit = new QLineEdit(bootGroup);
  checksumEdit = new QLineEdit(bootGroup);
  // Only these three are read-only; they are filled from the BootFileInfo of an accepted boot
  // file.
  for (QLineEdit* e : {typeEdit, versionEdit, checksumEdit}) e->setReadOnly(true);
  bl->addWidget(bootPathEdit, 0, 0, 1, 3);
  bl->addWidget(browseButton, 0, 3);
  bl->addWidget(new QLabel(QStringLiteral("类型："), bootGroup), 1, 0);
  bl->addWidget(typeEdit, 1, 1);
  bl->addWidget(new QLabel(QStringLiteral("版本："), bootGroup), 1, 2);
  bl->addWidget(versionEdit, 1, 3);
  bl->addWidget(new QLabel(QStringLiteral("CheckSum："), bootGroup), 2, 0);
  bl->addWidget(checksumEdit, 2, 1);
  top->addWidget(bootGroup);

  auto* prodGroup = new QGroupBox(QStringLiteral("打开KALV5生产相关程序"), this);
  auto* pl = new QGridLayout(prodGroup);
  // Every production row starts disabled. Whether its edit is enabled also decides whether Start
  // sends its path (pathOf in Start).
  auto addChoice = [&](int row, const QString& caption, QPushButton*& button, QLineEdit*& edit) {
    button = new QPushButton(caption, prodGroup);
    edit = new QLineEdit(prodGroup);
    button->setEnabled(false);
    edit->setEnabled(false);
    pl->addWidget(button, row, 0);
    pl->addWidget(edit, row, 1);
  };
  addChoice(0, QStringLiteral("CTRL程序"), ctrlButton, ctrlEdit);
  // The CTRL row has a third column for the version text from CtrlVersionOf.
  ctrlVersionEdit = new QLineEdit(prodGroup);
  ctrlVersionEdit->setReadOnly(true);
  pl->addWidget(ctrlVersionEdit, 0, 2);
  addChoice(1, QStringLiteral("SFLASH程序"), sflashButton, sflashEdit);
  addChoice(2, QStringLiteral("空间分配表"), spaceButton, spaceEdit);
  addChoice(3, QStringLiteral("FILESYS程序"), filesysButton, filesysEdit);
  addChoice(4, QStringLiteral("USER程序"), userButton, userEdit);
  top->addWidget(prodGroup);

  auto* runGrid = new QGridLayout();
  sizeLabel = new QLabel(this);
  elapsedLabel = new QLabel(this);
  statusLabel = new QLabel(this);
  runGrid->addWidget(new QLabel(QStringLiteral("文件大小："), this), 0, 0);
  runGrid->addWidget(sizeLabel, 0, 1);
  runGrid->addWidget(new QLabel(QStringLiteral("下载耗时："), this), 1, 0);
  runGrid->addWidget(elapsedLabel, 1, 1);
  runGrid->addWidget(new QLabel(QStringLiteral("下载状态："), this), 2, 0);
  runGrid->addWidget(statusLabel, 2, 1);
  top->addLayout(runGrid);
  progress = new CTextProgressCtrl(this);
  top->addWidget(progress);

  auto* buttons = new QHBoxLayout();
  startButton = new QPushButton(QStringLiteral("开始"), this);
  startButton->setDefault(true);
  cancelButton = new QPushButton(QStringLiteral("取消"), this);
  loopCheck = new QCheckBox(QStringLiteral("循环下载"), this);
  counterEdit = new QLineEdit(this);
  counterEdit->setReadOnly(true);
  clearButton = new QPushButton(QStringLiteral("清零"), this);
  // The explicit initializer_list type is needed because the widgets have different pointer types.
  for (QWidget* w : std::initializer_list<QWidget*>{startButton, cancelButton, loopCheck, counterEdit, clearButton})
    buttons->addWidget(w);
  top->addLayout(buttons);

  connect(browseButton, &QPushButton::clicked, this, &CBootLoaderPage::Browse);
  connect(ctrlButton, &QPushButton::clicked, this, &CBootLoaderPage::ChooseCtrl);
  connect(sflashButton, &QPushButton::clicked, this, &CBootLoaderPage::ChooseSflash);
  connect(spaceButton, &QPushButton::clicked, this, &CBootLoaderPage::ChooseSpace);
  connect(filesysButton, &QPushButton::clicked, this, &CBootLoaderPage::ChooseFilesys);
  connect(userButton, &QPushButton::clicked, this, &CBootLoaderPage::ChooseUser);
  // The lambda drops Start's bool result, which the clicked signal has no use for.
  connect(startButton, &QPushButton::clicked, this, [this] { Start(); });
  connect(cancelButton, &QPushButton::clicked, this, &CBootLoaderPage::Cancel);
  connect(clearButton, &QPushButton::clicked, this, &CBootLoaderPage::ClearCounter);
}

// A message-box seam replaces the dialog entirely. Otherwise the box is a modal warning with
// Chinese button captions, and exec's result is cast back to the button that was pressed.
QMessageBox::StandardButton CBootLoaderPage::MessageBox(const QString& text, QMessageBox::StandardButtons buttons) {
  if (messageBox_) return messageBox_(text, buttons);
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, buttons, this);
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
  if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(QStringLiteral("取消"));
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Returns an empty string when the dialog is cancelled; every caller treats empty as no choice.
QString CBootLoaderPage::ChooseFile(const QString& filter) {
  if (fileDialog_) return fileDialog_(filter);
  return QFileDialog::getOpenFileName(this, QString(), QString(), filter);
}

// ---------------------------------------------------------------- file choices

void CBootLoaderPage::SetProductionChoices(bool enabled) {
  // Only CTRL and SFLASH are switched here; the space table, FILESYS and USER rows follow type3_
  // through SetType3Choices.
  for (QWidget* w : std::initializer_list<QWidget*>{ctrlButton, ctrlEdit, sflashButton, sflashEdit}) w->setEnabled(enabled);
}

// Disabling also clears the three paths, so a later type-3 CTRL choice starts with empty edits.
void CBootLoaderPage::SetType3Choices(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{spaceButton, spaceEdit, filesysButton, filesysEdit, userButton,
                                                    userEdit})
    w->setEnabled(enabled);
  if (!enabled) {
    spaceEdit->clear();
    filesysEdit->clear();
    userEdit->clear();
  }
}

void CBootLoaderPage::Browse() {
  QString path = ChooseFile(kBinFilter);
  // A cancelled dialog leaves the current boot choice as it was.
  if (!path.isEmpty()) ChooseBootFile(ToPath(path));
}

// OpenFailed returns before touching any field, so the previous choice stays. Refused clears the
// path, type and version and closes the CTRL and SFLASH choices; the checksum and size texts keep
// their earlier values.
bool CBootLoaderPage::ChooseBootFile(const std::string& path) {
  ol::BootFileInfo info;
  switch (ol::ChooseBootFile(path, info)) {
    case ol::FileChoice::OpenFailed:
      MessageBox(FromUtf8(ol::kTextFileOpenFailed));
      return false;
    case ol::FileChoice::Refused:
      bootType_ = ol::kBootNone;
      versionEdit->clear();
      typeEdit->clear();
      bootPathEdit->clear();
      SetProductionChoices(false);
      MessageBox(FromUtf8(ol::kTextNotBootFile));
      return false;
    case ol::FileChoice::Ok:
      break;
  }
  // downloadLength_ is the file length at choice time; BuildDownloadImage at run start compares
  // the file's current length against it.
  bootType_ = info.bootType;
  downloadLength_ = info.downloadLength;
  bootPathEdit->setText(QFile::decodeName(QByteArray::fromStdString(path)));
  typeEdit->setText(FromUtf8(info.typeText));
  versionEdit->setText(FromUtf8(info.versionText));
  checksumEdit->setText(FromUtf8(info.checksumText));
  sizeLabel->setText(FromUtf8(info.sizeText));
  // Only the "KALV5-BOOT      " tag opens CTRL and SFLASH; the type-3 rows keep whatever state the
  // last CTRL choice gave them.
  SetProductionChoices(info.productionPrograms);
  return true;
}

void CBootLoaderPage::ChooseCtrl() {
  QString path = ChooseFile(kBinFilter);
  if (path.isEmpty()) return;
  // From here on, every early return leaves type3_ false.
  type3_ = false;  // cleared as soon as the choice is confirmed
  std::vector<uint8_t> file;
  // The whole file is read because CtrlVersionOf searches all of its data, while the tag test
  // needs only the head.
  if (!ol::ReadFileBytes(ToPath(path), file)) {
    MessageBox(FromUtf8(ol::kTextFileOpenFailed));
    return;
  }
  // A file shorter than 512 bytes yields a shorter span; a file too short to hold the tag fails
  // the test.
  std::span<const uint8_t> head(file.data(), std::min<size_t>(file.size(), 512));
  if (!ol::HasProgramTag(ol::ProgramFile::Ctrl, head)) {
    MessageBox(FromUtf8(ol::kTextNotCtrlFile));
    return;
  }
  ol::CtrlVersion v = ol::CtrlVersionOf(ol::FileTitle(ToPath(path)), file);
  ctrlEdit->setText(path);
  ctrlVersionEdit->setText(FromUtf8(v.versionText));
  // type3_ travels to the job, where it adds the self-check and the T, F and U downloads after the
  // production programs.
  type3_ = v.type3;
  SetType3Choices(type3_);
}

// The edit keeps its old path on cancel, open failure or refusal; only an accepted file replaces
// it.
bool CBootLoaderPage::ChooseProgram(ol::ProgramFile kind, const QString& filter, QLineEdit* edit, uint16_t* identity) {
  QString path = ChooseFile(filter);
  if (path.isEmpty()) return false;
  switch (ol::ChooseProgramFile(kind, ToPath(path), identity)) {
    case ol::FileChoice::OpenFailed:
      MessageBox(FromUtf8(ol::kTextFileOpenFailed));
      return false;
    case ol::FileChoice::Refused:
      MessageBox(FromUtf8(ol::ProgramRefusalText(kind)));
      return false;
    case ol::FileChoice::Ok:
      break;
  }
  edit->setText(path);
  return true;
}

void CBootLoaderPage::ChooseSflash() { ChooseProgram(ol::ProgramFile::Sflash, kBinFilter, sflashEdit); }
void CBootLoaderPage::ChooseSpace() { ChooseProgram(ol::ProgramFile::SpaceTable, kSpaFilter, spaceEdit); }
void CBootLoaderPage::ChooseUser() { ChooseProgram(ol::ProgramFile::User, kBinFilter, userEdit); }
void CBootLoaderPage::ChooseFilesys() {
  uint16_t id = 0;
  // The identity changes only when the FILESYS file is accepted, so a refused file leaves the
  // earlier word in place.
  if (ChooseProgram(ol::ProgramFile::Filesys, kBinFilter, filesysEdit, &id)) filesysIdentity_ = id;
}

// ---------------------------------------------------------------- runs

void CBootLoaderPage::SetRunControls(bool enabled) {
  // Called through View: the worker's Prepare disables these controls and CleanUp enables them
  // again.
  for (QWidget* w : std::initializer_list<QWidget*>{startButton, browseButton, portList, baudList}) w->setEnabled(enabled);
}

void CBootLoaderPage::SetDrivenPort(const std::string& portText) {
  // The driving page's port is the only item while driven; the refresh leaves it alone.
  driven_ = true;
  portList->Clear();
  portList->Add(portText);
  portList->Select(0);
}

// Start fails when a run is busy, when no boot file is chosen, or when the host refuses. The
// driver is told of the failure here, because no worker exists to signal it.
bool CBootLoaderPage::StartDriven() {
  if (Start()) return true;
  // No run takes the lent port: the list follows the system again.
  if (driven_) {
    driven_ = false;
    ol::RefreshPortList(*portList);
  }
  lastRunSucceeded_ = false;
  if (driver_) driver_->BootRunDone(false);
  return false;
}

bool CBootLoaderPage::Start() {
  // Only one run at a time; a second Start while busy returns false without a message.
  if (host_.Busy()) return false;
  if (bootPathEdit->text().isEmpty()) {
    MessageBox(QStringLiteral("请先打开下载文件"));
    return false;
  }
  ol::BootJob job;
  job.portText = ToUtf8(portList->currentText());
  // toUInt yields 0 for a non-numeric text; the list holds only numbers.
  job.baud = baudList->currentText().toUInt();
  job.programs.bootType = bootType_;
  job.programs.bootPath = ToPath(bootPathEdit->text());
  // Production programs count only while their choice is open: a path left in a
  // disabled edit (another boot file was chosen since) is not sent.
  auto pathOf = [](QLineEdit* e) { return e->isEnabled() ? ToPath(e->text()) : std::string(); };
  job.programs.ctrlPath = pathOf(ctrlEdit);
  job.programs.sflashPath = pathOf(sflashEdit);
  job.programs.spacePath = pathOf(spaceEdit);
  job.programs.filesysPath = pathOf(filesysEdit);
  job.programs.userPath = pathOf(userEdit);
  // The identity is sent whether or not the FILESYS row is enabled; only the paths depend on their
  // edits.
  job.programs.filesysIdentity = filesysIdentity_;
  // Either the length from the choice or the length left by the previous run (RunEnded).
  job.storedLength = downloadLength_;
  job.type3 = type3_;
  job.loop = loopCheck->isChecked();
  job.driven = driven_;
  job.timings = timings_;

  // Both are cleared before the worker exists, so a cancel from an earlier run cannot stop this
  // one.
  cancel_->flag.store(0);
  cancel_->stopEvent.Reset();
  // Both lambdas share the worker, which keeps it alive until RunEnded has read it. The view,
  // cancel state and counter it refers to are owned by the page.
  auto worker = std::make_shared<ol::BootWorker>(std::move(job), *view_, *cancel_, counter_);
  bool started = host_.Start(
      [this, worker](ol::StopToken token) {
        // The token is stored before Run, so port reads during the run can be woken by the host's
        // stop.
        cancel_->token = token;
        worker->Run();
      },
      [this, worker] { RunEnded(*worker); });
  return started;
}

void CBootLoaderPage::RunEnded(const ol::BootWorker& worker) {
  // Keeps the length the run actually used, so the next run compares the file against it.
  downloadLength_ = worker.DownloadLength();
  identity_ = worker.Identity();
  lastRunSucceeded_ = worker.LastRunSucceeded();
  if (driven_) {
    // The driving page's port is lent for one run only; the list follows the system again.
    driven_ = false;
    ol::RefreshPortList(*portList);
  }
}

void CBootLoaderPage::Cancel() { AskToStop(); }

void CBootLoaderPage::ClearCounter() {
  // counter_ is atomic because the worker increments it from its own thread.
  counter_.store(0);
  counterEdit->clear();
}

// Cancel and the main window's close: nothing while idle; during a run the question, and
// on OK the stop event and the cancel flag.
bool CBootLoaderPage::AskToStop() {
  // Idle: returns true at once, so a close can go ahead without a question.
  if (!host_.Busy()) return true;
  // While the question is open, the worker's CancelCheckpoint waits for the answer.
  bool stop = host_.AskToStop([this] {
    return MessageBox(FromUtf8(ol::kTextCancelQuestion), QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
  });
  // Sets the flag and the stop event, so Pause and the USB wait end at once rather than at their
  // next poll.
  if (stop) cancel_->Request();
  return stop;
}

void CBootLoaderPage::StopNow() {
  // No question is asked: both the host's stop and the cancel state are set immediately.
  host_.RequestStop();
  cancel_->Request();
}

bool CBootLoaderPage::WaitIdle(int timeoutMs) { return host_.WaitIdle(timeoutMs); }
