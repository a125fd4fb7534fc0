#include "download/DownloadPage.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>

#include "download/DownloadConfig.h"
#include "download/FileConfirmDlg.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/Gbk.h"
#include "serial/PortDiscovery.h"
#include "shell/ButtonBar.h"
#include "shell/PortComboUi.h"
#include "shell/TextProgressCtrl.h"

namespace {

QString FromUtf8(const std::string& s) { return QString::fromStdString(s); }

// A 16-byte field of a file record as shown: up to its first NUL, GBK converted.
QString FieldForDisplay(const ol::Field16& field) { return FromUtf8(ol::GbkToUtf8(ol::FieldText(field))); }

QMessageBox::Icon BoxIcon(ol::MessageIcon icon) {
  switch (icon) {
    case ol::MessageIcon::Exclamation:
      return QMessageBox::Warning;
    case ol::MessageIcon::Error:
      return QMessageBox::Critical;
    case ol::MessageIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

// The part after the last folder separator (either kind: the Other page passes names
// written for Windows as well).
QString FileNamePart(const QString& path) {
  const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

bool IsSwallowedKey(const QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

}  // namespace

CDownloadPage::CDownloadPage(QWidget* parent) : QWidget(parent) {
  BuildControls();

  // Port list: filled now, refreshed every 500 ms while idle (the worker stops the
  // refresh for a run and the run's end restarts it).
  ol::FillPortList(*portList);
  portTimer_.setInterval(kPortRefreshMs);
  connect(&portTimer_, &QTimer::timeout, this, [this] { ol::RefreshPortList(*portList); });
  portTimer_.start();
}

CDownloadPage::~CDownloadPage() {
  portTimer_.stop();
  // Stop whatever runs and let a worker waiting at the question gate go on; then wait
  // for the run to end before the port, the job and the view go away.
  view_.EndQuestion(true);
  if (!WaitForRunEnd(kStopWaitMs)) {
    std::fprintf(stderr, "orchardline: waiting for the download worker to reach its next check...\n");
    WaitForRunEnd(-1);
  }
  JoinFinishedWorker();
}

void CDownloadPage::BuildControls() {
  // Mode selection.
  auto* modeGroup = new QGroupBox(QStringLiteral("模式选择"), this);
  downloadModeButton = new QRadioButton(QStringLiteral("下装模式"), modeGroup);
  recoveryModeButton = new QRadioButton(QStringLiteral("恢复模式"), modeGroup);
  downloadModeButton->setChecked(true);
  auto* modeLayout = new QVBoxLayout(modeGroup);
  modeLayout->addWidget(downloadModeButton);
  modeLayout->addWidget(recoveryModeButton);
  connect(downloadModeButton, &QRadioButton::clicked, this, &CDownloadPage::OnDownloadModeClicked);
  connect(recoveryModeButton, &QRadioButton::clicked, this, &CDownloadPage::OnRecoveryModeClicked);

  // Settings: port and option.
  auto* settingsGroup = new QGroupBox(QStringLiteral("设置"), this);
  auto* portLabel = new QLabel(QStringLiteral("串口选择："), settingsGroup);
  portList = new CPortCombo(settingsGroup);
  portList->setMinimumWidth(110);
  portLabel->setBuddy(portList);
  deleteTempOption = new QCheckBox(QStringLiteral("删除终检前临时文件"), settingsGroup);
  deleteTempOption->setChecked(true);
  connect(deleteTempOption, &QCheckBox::toggled, this, [this](bool on) { deleteTempFiles_.store(on); });
  auto* settingsLayout = new QGridLayout(settingsGroup);
  settingsLayout->addWidget(portLabel, 0, 0);
  settingsLayout->addWidget(portList, 0, 1);
  settingsLayout->setColumnStretch(2, 1);
  settingsLayout->addWidget(deleteTempOption, 1, 0, 1, 3);

  auto* topRow = new QHBoxLayout;
  topRow->addWidget(modeGroup, 0);
  topRow->addWidget(settingsGroup, 1);

  // File information and the file list.
  auto* fileGroup = new QGroupBox(QStringLiteral("下装模式文件信息"), this);
  auto* infoLayout = new QGridLayout;
  const char* infoTitles[4] = {"模块名称:", "类型名称:", "版本名称:", "创建时间:"};
  for (int i = 0; i < 4; ++i) {
    infoLabels[i] = new QLabel(QString::fromUtf8(infoTitles[i]), fileGroup);
    infoEdits[i] = new QLineEdit(fileGroup);
    infoEdits[i]->setReadOnly(true);
    infoLabels[i]->setBuddy(infoEdits[i]);
    const int row = i / 2;
    const int column = (i % 2) * 2;
    infoLayout->addWidget(infoLabels[i], row, column);
    infoLayout->addWidget(infoEdits[i], row, column + 1);
  }
  infoLayout->setColumnStretch(1, 1);
  infoLayout->setColumnStretch(3, 1);

  // The button bar stands where the label "下装文件列表：" would be.
  fileBar = new CButtonBar(fileGroup);
  fileBar->setAccessibleName(QStringLiteral("下装文件列表："));
  connect(fileBar, &CButtonBar::command, this, &CDownloadPage::OnCommand);
  fileList = new QListWidget(fileGroup);
  fileList->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(fileList, &QListWidget::itemSelectionChanged, this, [this] { ShowSelectedFile(); });

  auto* barRow = new QHBoxLayout;
  barRow->addWidget(fileBar);
  barRow->addStretch(1);
  auto* fileLayout = new QVBoxLayout(fileGroup);
  fileLayout->addLayout(infoLayout);
  fileLayout->addLayout(barRow);
  fileLayout->addWidget(fileList, 1);

  // Status, progress, buttons.
  statusBox = new QPlainTextEdit(this);
  statusBox->setReadOnly(true);
  statusBox->setFixedHeight(statusBox->fontMetrics().lineSpacing() * 4 + 12);
  progress = new CTextProgressCtrl(this);
  startButton = new QPushButton(QStringLiteral("开始"), this);
  cancelButton = new QPushButton(QStringLiteral("取消"), this);
  for (QPushButton* b : {startButton, cancelButton}) {
    b->setAutoDefault(false);
    b->setMinimumWidth(90);
  }
  connect(startButton, &QPushButton::clicked, this, &CDownloadPage::Start);
  connect(cancelButton, &QPushButton::clicked, this, [this] { QueryStop(); });
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttonRow->addWidget(startButton);
  buttonRow->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(topRow);
  layout->addWidget(fileGroup, 1);
  layout->addWidget(statusBox);
  layout->addWidget(progress);
  layout->addLayout(buttonRow);

  // Enter and Esc must not act anywhere in the page (a focused button would take
  // Enter as a click; the main window would take Esc as a close).
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// ---------------------------------------------------------------- keys

void CDownloadPage::keyPressEvent(QKeyEvent* event) {
  if (IsSwallowedKey(event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool CDownloadPage::eventFilter(QObject* watched, QEvent* event) {
  if (IsSwallowedKey(event)) {
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- message boxes

QString CDownloadPage::AppName() {
  const QString name = QGuiApplication::applicationDisplayName();
  return name.isEmpty() ? QStringLiteral("Orchardline") : name;
}

QMessageBox::StandardButton CDownloadPage::MessageBox(const QString& text, const QString& caption,
                                                      QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  if (messageBox_) return messageBox_(text, caption, icon, buttons);
  QMessageBox box(icon, caption, text, buttons, this);
  // The questions name their buttons ("确定-退出  取消-继续"): the buttons must read the same.
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(OkButtonText());
  if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(CancelButtonText());
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void CDownloadPage::Notify(const QString& text, const QString& caption, QMessageBox::Icon icon) {
  if (QThread::currentThread() == thread()) {
    MessageBox(text, caption, icon);
  } else {
    QMetaObject::invokeMethod(this, [this, text, caption, icon] { MessageBox(text, caption, icon); },
                              Qt::QueuedConnection);
  }
}

// ---------------------------------------------------------------- file list

int CDownloadPage::FileCount() const {
  std::lock_guard lock(filesMu_);
  return static_cast<int>(files_.size());
}

std::vector<ol::DownloadFile> CDownloadPage::Files() const {
  std::lock_guard lock(filesMu_);
  return files_;
}

QLineEdit* CDownloadPage::InfoEdit(int index) const { return index >= 0 && index < 4 ? infoEdits[index] : nullptr; }

QLabel* CDownloadPage::InfoLabel(int index) const { return index >= 0 && index < 4 ? infoLabels[index] : nullptr; }

QString CDownloadPage::StatusText() const { return statusBox->toPlainText(); }

void CDownloadPage::OnCommand(int id) {
  switch (id) {
    case CButtonBar::kAddId:
      OpenFiles();
      break;
    case CButtonBar::kDeleteId:
      RemoveSelectedFile();
      break;
    case CButtonBar::kUpId:
      MoveSelectedUp();
      break;
    case CButtonBar::kDownId:
      MoveSelectedDown();
      break;
    default:
      break;
  }
}

void CDownloadPage::SelectRow(int row) {
  const QSignalBlocker block(fileList);
  fileList->setCurrentRow(row);
  if (row < 0) fileList->clearSelection();
}

bool CDownloadPage::OpenFiles() {
  infoLabels[3]->setText(QStringLiteral("创建时间:"));
  QFileDialog dialog(this);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The filter shows its name only, so the operator reads "All Files(*.*)" while the
  // pattern behind it takes every file.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setNameFilter(FileFilter());
  const int answer = fileDialog_ ? fileDialog_(dialog) : dialog.exec();
  const QStringList paths = answer == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
  if (paths.isEmpty()) return FileCount() > 0;  // cancelled
  return OpenPaths(paths);
}

bool CDownloadPage::OpenPaths(const QStringList& paths) {
  infoLabels[3]->setText(QStringLiteral("创建时间:"));
  const QString errorCaption = QStringLiteral("错误");
  for (const QString& path : paths) {
    lastFileName_ = FileNamePart(path);
    const std::string localPath = QFile::encodeName(path).toStdString();

    // An EEPROM image is confirmed and sent on its own; the rest of the selection is
    // not looked at.
    if (ol::IsEepromImagePath(localPath)) return OpenEepromImage(path);

    if (FileCount() >= kMaxFiles) {
      MessageBox(TooManyFilesText(), errorCaption, QMessageBox::Critical);
      return false;
    }

    ol::Classification c;
    if (!ol::ClassifyPath(localPath, c)) {
      MessageBox(FromUtf8(ol::ReadFileFailedText(localPath)), errorCaption, QMessageBox::Critical);
      return false;
    }
    if (!c.Accepted()) {
      MessageBox(FromUtf8(c.refusal.text), FromUtf8(c.refusal.caption), BoxIcon(c.refusal.icon));
      // A refused file is skipped; a file shorter than its image ends the selection.
      if (c.kind == ol::FileKind::BadProgramFile) return false;
      continue;
    }

    // One file per module identity: the operator decides which one stays.
    int duplicate = -1;
    {
      std::lock_guard lock(filesMu_);
      for (size_t i = 0; i < files_.size(); ++i) {
        if (ol::SameModule(files_[i].record, c.record)) {
          duplicate = static_cast<int>(i);
          break;
        }
      }
    }
    if (duplicate >= 0) {
      const QString question = QStringLiteral("模块名为") + FieldForDisplay(c.record.moduleName) +
                               QStringLiteral("的文件已经存在，是否覆盖？!\n\n确认－覆盖 取消－不覆盖");
      if (MessageBox(question, QStringLiteral("警告!"), QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel) !=
          QMessageBox::Ok)
        continue;
      const QSignalBlocker block(fileList);
      delete fileList->takeItem(duplicate);
      std::lock_guard lock(filesMu_);
      files_.erase(files_.begin() + duplicate);
    }

    {
      const QSignalBlocker block(fileList);
      fileList->addItem(path);
    }
    std::lock_guard lock(filesMu_);
    files_.push_back({localPath, c.record});
  }
  SelectRow(fileList->count() - 1);
  ShowSelectedFile();
  return FileCount() > 0;
}

bool CDownloadPage::OpenEepromImage(const QString& path) {
  const QString errorCaption = QStringLiteral("错误");
  const QFileInfo info(path);
  if (!info.isFile()) {
    MessageBox(FromUtf8(ol::ReadFileFailedText(QFile::encodeName(path).toStdString())), errorCaption,
               QMessageBox::Critical);
    return false;
  }
  // Too large for the confirm dialog's buffer or for the terminal's EEPROM: refused
  // before anything is shown or opened.
  if (auto refusal = ol::CheckEepromFileSize(QFile::encodeName(path).toStdString(),
                                             static_cast<uint64_t>(info.size()))) {
    MessageBox(FromUtf8(refusal->text), FromUtf8(refusal->caption), BoxIcon(refusal->icon));
    return false;
  }

  CFileConfirmDlg dialog(path, this);
  QString error, caption;
  if (!dialog.Load(&error, &caption)) {
    MessageBox(error, caption, QMessageBox::Critical);
    return false;
  }
  const int answer = confirm_ ? confirm_(dialog) : dialog.exec();
  if (answer != QDialog::Accepted) return true;

  infoLabels[3]->setText(QStringLiteral("校 验 和:"));
  infoEdits[0]->setText(dialog.ModuleName());
  infoEdits[1]->setText(dialog.TypeName());
  infoEdits[2]->setText(dialog.HardwareVersion());
  infoEdits[3]->setText(dialog.ChecksumText());
  eepromDescription_ = dialog.Description();
  StartEepromDownload(path);
  // Only the confirmed image is sent: the listed files are dropped.
  {
    const QSignalBlocker block(fileList);
    fileList->clear();
  }
  std::lock_guard lock(filesMu_);
  files_.clear();
  return true;
}

void CDownloadPage::RemoveSelectedFile() {
  const int row = fileList->currentRow();
  if (row < 0 || row >= fileList->count() || !fileList->currentItem()->isSelected()) return;
  {
    const QSignalBlocker block(fileList);
    delete fileList->takeItem(row);
  }
  {
    std::lock_guard lock(filesMu_);
    files_.erase(files_.begin() + row);
  }
  SelectRow(std::min(row, fileList->count() - 1));
  ShowSelectedFile();
}

void CDownloadPage::MoveSelectedUp() { MoveSelected(-1); }

void CDownloadPage::MoveSelectedDown() { MoveSelected(+1); }

void CDownloadPage::MoveSelected(int step) {
  const int row = fileList->currentRow();
  const int to = row + step;
  if (row < 0 || row >= fileList->count() || to < 0 || to >= fileList->count() ||
      !fileList->currentItem()->isSelected())
    return;
  {
    const QSignalBlocker block(fileList);
    QListWidgetItem* item = fileList->takeItem(row);
    fileList->insertItem(to, item);
  }
  {
    std::lock_guard lock(filesMu_);
    std::swap(files_[static_cast<size_t>(row)], files_[static_cast<size_t>(to)]);
  }
  SelectRow(to);  // the info edits are not refreshed: they show the same file
}

void CDownloadPage::ShowSelectedFile() {
  const int row = fileList->currentRow();
  QListWidgetItem* item = fileList->currentItem();
  std::lock_guard lock(filesMu_);
  if (row < 0 || static_cast<size_t>(row) >= files_.size() || !item || !item->isSelected()) {
    for (QLineEdit* edit : infoEdits) edit->clear();
    return;
  }
  const ol::FileListRecord& r = files_[static_cast<size_t>(row)].record;
  infoEdits[0]->setText(FieldForDisplay(r.moduleName));
  infoEdits[1]->setText(FieldForDisplay(r.typeName));
  infoEdits[2]->setText(FieldForDisplay(r.version));
  infoEdits[3]->setText(FieldForDisplay(r.creationTime));
}

void CDownloadPage::ClearFileList() {
  {
    const QSignalBlocker block(fileList);
    fileList->clear();
  }
  std::lock_guard lock(filesMu_);
  files_.clear();
}

// ---------------------------------------------------------------- modes

void CDownloadPage::OnRecoveryModeClicked() {
  if (FileCount() > 0) ApplyStatus(RecoveryNoteText());
  fileBar->setEnabled(false);
  update();
}

void CDownloadPage::OnDownloadModeClicked() {
  fileBar->setEnabled(true);
  update();
}

// ---------------------------------------------------------------- runs

bool CDownloadPage::BeginRun() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  runId_.fetch_add(1);
  return true;
}

void CDownloadPage::EndRun() {
  {
    std::lock_guard lock(runMu_);
    running_.store(false);
  }
  runCv_.notify_all();
}

void CDownloadPage::JoinFinishedWorker() {
  // Only the UI thread owns worker_; the thread has given the page back (or is about
  // to return) when this is called, so the join is short.
  if (worker_.joinable() && QThread::currentThread() == thread()) worker_.join();
}

bool CDownloadPage::WaitForRunEnd(int timeoutMs) {
  {
    std::unique_lock lock(runMu_);
    auto idle = [this] { return !running_.load(); };
    if (timeoutMs < 0) {
      runCv_.wait(lock, idle);
    } else if (!runCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle)) {
      return false;
    }
  }
  JoinFinishedWorker();
  return true;
}

bool CDownloadPage::CheckConfiguration() {
  const ol::DownloadConfig config = ol::CheckConfiguration();
  installPath_ = config.installPath;
  basePackagePath_ = config.ok ? config.basePackagePath : std::string();
  if (!config.ok) Notify(FromUtf8(config.message), FromUtf8(config.caption), QMessageBox::Critical);
  return config.ok;
}

std::string CDownloadPage::SelectedPortName() const { return portList->currentText().toStdString(); }

void CDownloadPage::SetControlsEnabled(bool enabled) {
  startButton->setEnabled(enabled);
  downloadModeButton->setEnabled(enabled);
  recoveryModeButton->setEnabled(enabled);
  deleteTempOption->setEnabled(enabled);
  fileBar->setEnabled(enabled && !(recoveryModeButton->isChecked()));
  portList->setEnabled(enabled);
}

void CDownloadPage::Start() {
  const bool downloadMode = downloadModeButton->isChecked();
  if (IsRunning()) return;
  if (downloadMode && FileCount() == 0) {
    MessageBox(NoFilesText(), AppName(), QMessageBox::Warning);
    return;
  }
  if (!BeginRun()) return;
  JoinFinishedWorker();
  if (!CheckConfiguration()) {
    EndRun();
    return;
  }

  if (!OpenOwnPort()) return;

  job_ = ol::DownloadJob{};
  job_.downloadMode = downloadMode;
  job_.deleteTempFiles = deleteTempOption->isChecked();
  if (downloadMode) job_.files = Files();
  job_.basePackagePath = basePackagePath_;
  job_.ownRun = true;
  job_.countdownSecondMs = countdownSecondMs_;

  LaunchOwnRun([this] { ol::RunDownloadWorker(job_, view_, port_); });
}

bool CDownloadPage::OpenOwnPort() {
  std::string error;
  if (ol::OpenDownloadPort(port_, SelectedPortName(), error)) return true;
  MessageBox(FromUtf8(error), AppName(), QMessageBox::Critical);
  EndRun();
  return false;
}

void CDownloadPage::LaunchOwnRun(std::function<void()> body) {
  SetControlsEnabled(false);
  view_.ClearStop();
  ownRun_.store(1);
  worker_ = std::thread([this, body = std::move(body)] {
    body();
    EndRun();
  });
}

void CDownloadPage::StartEepromDownload(const QString& path) {
  if (!BeginRun()) return;
  JoinFinishedWorker();
  // The image is read (and refused when too large) before the port is opened.
  ol::EepromJob job;
  std::string error;
  if (!ol::LoadEepromImage(QFile::encodeName(path).toStdString(), job.image, error)) {
    MessageBox(FromUtf8(error), QStringLiteral("错误"), QMessageBox::Critical);
    EndRun();
    return;
  }

  if (!OpenOwnPort()) return;

  eepromPath_ = path;
  job.description = eepromDescription_.toStdString();
  job.countdownSecondMs = countdownSecondMs_;
  eepromJob_ = std::move(job);
  LaunchOwnRun([this] { ol::RunEepromWorker(eepromJob_, view_, port_); });
}

int CDownloadPage::RunExternalDownload(ol::SerialComm& port) {
  if (!BeginRun()) return 1;  // one download at a time
  const bool onUiThread = QThread::currentThread() == thread();
  auto onUi = [this, onUiThread](auto apply) {
    if (onUiThread) {
      apply();
    } else {
      QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
    }
  };

  onUi([this] {
    // Download mode, as its button would set it: the file bar belongs to that mode.
    downloadModeButton->setChecked(true);
    recoveryModeButton->setChecked(false);
    OnDownloadModeClicked();
  });
  if (!CheckConfiguration()) {
    EndRun();
    return 1;
  }

  ol::DownloadJob job;
  job.downloadMode = true;
  job.deleteTempFiles = deleteTempFiles_.load();
  job.files = Files();
  job.basePackagePath = basePackagePath_;
  job.ownRun = false;  // exactly one download; the caller's port stays open
  job.countdownSecondMs = countdownSecondMs_;

  onUi([this] { SetControlsEnabled(false); });
  view_.ClearStop();
  ownRun_.store(0);
  const int result = ol::RunDownloadWorker(job, view_, port);
  EndRun();
  return result;
}

bool CDownloadPage::QueryStop() {
  // A second request while the question is on screen leaves the decision to it.
  if (asking_) return false;
  if (!view_.BeginQuestion()) return true;  // idle, or the stop was asked already
  asking_ = true;
  const QMessageBox::StandardButton answer =
      MessageBox(QuestionText(), AppName(), QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel);
  asking_ = false;
  return view_.EndQuestion(answer == QMessageBox::Ok);
}

// ---------------------------------------------------------------- the worker's calls

void CDownloadPage::ApplyStatus(const QString& text) {
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  statusBox->setPlainText(shown);
}

void CDownloadPage::ApplyProgressRange(int lower, int upper) { progress->SetRange(lower, upper); }

void CDownloadPage::ApplyProgressPos(int pos) { progress->SetPos(pos); }

void CDownloadPage::ApplyPortRefresh(bool on) {
  if (on) {
    portTimer_.start();
  } else {
    portTimer_.stop();
  }
}

void CDownloadPage::ApplyRunEnded(uint64_t runId) {
  if (runId != runId_.load()) return;  // a later run owns the page now
  SetControlsEnabled(true);
  ApplyPortRefresh(true);
  JoinFinishedWorker();
}
