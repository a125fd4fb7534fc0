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

  // A worker that fails unexpectedly ends its run with the reason in the status box.
  host_.OnFailure([this](const std::string& text) { ApplyStatus(FromUtf8(text)); });
}

CDownloadPage::~CDownloadPage() {
  portTimer_.stop();
  // Stop whatever runs and let a worker waiting at the question gate go on; then wait
  // for the run to end before the port, the job and the view go away.
  host_.Shutdown();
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
  return static_cast<int>(files_.Count());
}

std::vector<ol::DownloadFile> CDownloadPage::Files() const {
  std::lock_guard lock(filesMu_);
  return files_.Files();
}

QString CDownloadPage::LastFileName() const {
  std::lock_guard lock(filesMu_);
  return lastFileName_;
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
  for (const QString& path : paths) {
    {
      std::lock_guard lock(filesMu_);
      lastFileName_ = FileNamePart(path);
    }
    const std::string localPath = QFile::encodeName(path).toStdString();

    // An EEPROM image is confirmed and sent on its own; the rest of the selection is
    // not looked at.
    if (ol::IsEepromImagePath(localPath)) return OpenEepromImage(path);

    ol::FileOffer offer;
    {
      std::lock_guard lock(filesMu_);
      offer = files_.Offer(localPath);
    }
    const QString text = FromUtf8(offer.message.text);
    const QString caption = FromUtf8(offer.message.caption);
    switch (offer.step) {
      case ol::FileOffer::kStop:
        MessageBox(text, caption, BoxIcon(offer.message.icon));
        return false;
      case ol::FileOffer::kSkip:
        MessageBox(text, caption, BoxIcon(offer.message.icon));
        continue;
      case ol::FileOffer::kDuplicate:
        // One file per module identity: the operator decides which one stays.
        if (MessageBox(text, caption, QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
          continue;
        break;
      case ol::FileOffer::kAdd:
        break;
    }

    std::lock_guard lock(filesMu_);
    if (!files_.Accept(offer)) continue;  // the list changed while the question was open
    const QSignalBlocker block(fileList);
    if (offer.step == ol::FileOffer::kDuplicate) delete fileList->takeItem(static_cast<int>(offer.duplicateIndex));
    fileList->addItem(path);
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
  ClearFileList();
  return true;
}

void CDownloadPage::RemoveSelectedFile() {
  const int row = fileList->currentRow();
  if (row < 0 || row >= fileList->count() || !fileList->currentItem()->isSelected()) return;
  {
    std::lock_guard lock(filesMu_);
    if (!files_.Remove(static_cast<size_t>(row))) return;
    const QSignalBlocker block(fileList);
    delete fileList->takeItem(row);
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
    std::lock_guard lock(filesMu_);
    if (!files_.Move(static_cast<size_t>(row), static_cast<size_t>(to))) return;
    const QSignalBlocker block(fileList);
    QListWidgetItem* item = fileList->takeItem(row);
    fileList->insertItem(to, item);
  }
  SelectRow(to);  // the info edits are not refreshed: they show the same file
}

void CDownloadPage::ShowSelectedFile() {
  const int row = fileList->currentRow();
  QListWidgetItem* item = fileList->currentItem();
  std::lock_guard lock(filesMu_);
  if (row < 0 || static_cast<size_t>(row) >= files_.Count() || !item || !item->isSelected()) {
    for (QLineEdit* edit : infoEdits) edit->clear();
    return;
  }
  const ol::FileListRecord& r = files_.Files()[static_cast<size_t>(row)].record;
  infoEdits[0]->setText(FieldForDisplay(r.moduleName));
  infoEdits[1]->setText(FieldForDisplay(r.typeName));
  infoEdits[2]->setText(FieldForDisplay(r.version));
  infoEdits[3]->setText(FieldForDisplay(r.creationTime));
}

void CDownloadPage::ClearFileList() {
  std::lock_guard lock(filesMu_);
  files_.Clear();
  const QSignalBlocker block(fileList);
  fileList->clear();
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

QString CDownloadPage::InstallPath() const {
  std::lock_guard lock(configMu_);
  return QString::fromStdString(installPath_);
}

QString CDownloadPage::BasePackagePath() const {
  std::lock_guard lock(configMu_);
  return QString::fromStdString(basePackagePath_);
}

ol::DownloadConfig CDownloadPage::ReadConfiguration() {
  const ol::DownloadConfig config = ol::CheckConfiguration();
  std::lock_guard lock(configMu_);
  installPath_ = config.installPath;
  basePackagePath_ = config.ok ? config.basePackagePath : std::string();
  return config;
}

bool CDownloadPage::CheckConfiguration() {
  const ol::DownloadConfig config = ReadConfiguration();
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
  if (ol::NeedsFiles(downloadMode, static_cast<size_t>(FileCount()))) {
    MessageBox(NoFilesText(), AppName(), QMessageBox::Warning);
    return;
  }
  const ol::DownloadConfig config = ReadConfiguration();
  if (!config.ok) {
    MessageBox(FromUtf8(config.message), FromUtf8(config.caption), QMessageBox::Critical);
    return;
  }
  if (!OpenOwnPort()) return;

  job_ = ol::DownloadJob{};
  job_.downloadMode = downloadMode;
  job_.deleteTempFiles = deleteTempOption->isChecked();
  if (downloadMode) job_.files = Files();
  job_.basePackagePath = config.basePackagePath;
  job_.ownRun = true;
  job_.countdownSecondMs = countdownSecondMs_;

  LaunchOwnRun([this] { ol::RunDownloadWorker(job_, view_, port_); });
}

bool CDownloadPage::OpenOwnPort() {
  std::string error;
  if (ol::OpenDownloadPort(port_, SelectedPortName(), error)) return true;
  MessageBox(FromUtf8(error), AppName(), QMessageBox::Critical);
  return false;
}

void CDownloadPage::LaunchOwnRun(std::function<void()> body) {
  view_.SetCallerStop({});
  port_.SetStopToken(host_.Token());
  // The host calls the end only for its own run: a later run keeps the page.
  const bool started =
      host_.Start([body = std::move(body)](ol::StopToken) { body(); }, [this] { ApplyRunEnded(host_.RunId()); });
  if (!started) {
    // A driving page claimed the page meanwhile: this run does not happen.
    port_.Close();
    return;
  }
  ownRun_.store(1);
  SetControlsEnabled(false);
}

void CDownloadPage::StartEepromDownload(const QString& path) {
  if (IsRunning()) return;
  // The image is read (and refused when too large) before the port is opened.
  ol::EepromJob job;
  std::string error;
  if (!ol::LoadEepromImage(QFile::encodeName(path).toStdString(), job.image, error)) {
    MessageBox(FromUtf8(error), QStringLiteral("错误"), QMessageBox::Critical);
    return;
  }

  if (!OpenOwnPort()) return;

  eepromPath_ = path;
  job.description = eepromDescription_.toStdString();
  job.countdownSecondMs = countdownSecondMs_;
  eepromJob_ = std::move(job);
  LaunchOwnRun([this] { ol::RunEepromWorker(eepromJob_, view_, port_); });
}

int CDownloadPage::RunExternalDownload(ol::Port& port, ol::StopToken stop) {
  if (host_.OnUiThread()) {
    // A whole download would freeze the window, and nobody could answer the stop
    // question: the caller must run it on its worker thread.
    std::fprintf(stderr, "orchardline: a single download was requested on the UI thread and refused\n");
    return 1;
  }
  if (!host_.Claim()) return 1;  // one download at a time
  const uint64_t runId = host_.RunId();
  ownRun_.store(0);
  view_.SetCallerStop(stop);
  host_.Post([this] {
    // Download mode, as its button would set it: the file bar belongs to that mode.
    downloadModeButton->setChecked(true);
    recoveryModeButton->setChecked(false);
    OnDownloadModeClicked();
  });

  int result = 1;
  const ol::StopToken callerToken = port.GetStopToken();
  try {
    const ol::DownloadConfig config = ReadConfiguration();
    if (!config.ok) {
      Notify(FromUtf8(config.message), FromUtf8(config.caption), QMessageBox::Critical);
    } else {
      ol::DownloadJob job;
      job.downloadMode = true;
      job.deleteTempFiles = deleteTempFiles_.load();
      job.files = Files();
      job.basePackagePath = config.basePackagePath;
      job.ownRun = false;  // exactly one download; the caller's port stays open
      job.countdownSecondMs = countdownSecondMs_;

      host_.Post([this] { SetControlsEnabled(false); });
      // The page's stop (Cancel answered OK, the window closing, StopExternalDownload)
      // wakes the caller's port while this run uses it.
      port.SetStopToken(host_.Token());
      result = ol::RunDownloadWorker(job, view_, port);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orchardline: a single download ended with an error: %s\n", e.what());
    const QString text = QStringLiteral("程序内部错误: ") + QString::fromLocal8Bit(e.what());
    host_.Post([this, text] { ApplyStatus(text); });
    result = 1;
  } catch (...) {
    std::fprintf(stderr, "orchardline: a single download ended with an unknown error\n");
    result = 1;
  }
  port.SetStopToken(callerToken);
  view_.SetCallerStop({});
  host_.Post([this, runId] { ApplyRunEnded(runId); });
  host_.Release();
  return result;
}

void CDownloadPage::StopExternalDownload() {
  if (host_.Busy() && ownRun_.load() == 0) host_.RequestStop();
}

bool CDownloadPage::QueryStop() {
  return host_.AskToStop([this] {
    return MessageBox(QuestionText(), AppName(), QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel) ==
           QMessageBox::Ok;
  });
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
  if (runId != host_.RunId()) return;  // a later run owns the page now
  SetControlsEnabled(true);
  ApplyPortRefresh(true);
}
