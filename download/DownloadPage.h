// The terminal software download page "调试软件下装" (tab 0 of the main window).
//
// The operator chooses download mode ("下装模式": the listed program files) or recovery
// mode ("恢复模式": the base system package of the payment-product installation), picks
// the COM port, lists up to 40 program files (or opens one EEPROM image, which is
// confirmed and then sent at once), and presses "开始". The page then runs download
// sessions on its worker thread, terminal after terminal, until the operator cancels
// ("取消") or a step fails. The "其他" page drives it through CDownloadDriven (app/ hands
// it over): single downloads over that page's own port (RunExternalDownload) and its
// file list (ClearFileList, OpenFiles).
//
// Threads: only the UI thread touches the widgets. Runs live on the page's run host
// (CRunHost): the page's own runs on the host's worker thread, a driving page's single
// download on that page's worker thread (claimed on the host). Workers report through
// CDownloadViewUi, which posts every call through the host in order; the stop request
// is the host's, and its token wakes the port's waiting reads. While the page asks
// "软件正在下装中，是否确定退出？" the worker waits at its next call until the answer is in.
// Members that a worker or a driving page's thread reads (file records, configuration
// paths, last file name) are under a lock. The page never goes away while a run is
// active: its destructor stops the run and waits for it.
//
// Message boxes and the confirm dialog go through replaceable handlers, so that tests
// answer them without a modal loop; OpenPaths is OpenFiles without the file dialog.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/DownloadConfig.h"
#include "download/DownloadDriven.h"
#include "download/DownloadSession.h"
#include "download/DownloadViewUi.h"
#include "download/EepromDownload.h"
#include "download/FileList.h"
#include "serial/SerialComm.h"
#include "shell/RunHost.h"
#include "shell/WorkPage.h"

class CButtonBar;
class CFileConfirmDlg;
class CPortCombo;
class CTextProgressCtrl;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class CDownloadPage : public QWidget, public CWorkPage, public CDownloadDriven {
  Q_OBJECT

 public:
  static constexpr int kMaxFiles = static_cast<int>(ol::kMaxListedFiles);
  static constexpr int kPortRefreshMs = 500;  // port-list refresh (timer 1)

  // Texts of the page (UTF-8).
  static QString QuestionText() { return QStringLiteral("软件正在下装中，是否确定退出？\n\n确定-退出  取消-继续"); }
  static QString RecoveryNoteText() { return QString::fromUtf8(ol::kTextRecoveryIgnoresFiles); }
  static QString NoFilesText() { return QString::fromUtf8(ol::kTextNoFilesOpened); }
  static QString TooManyFilesText() { return QString::fromUtf8(ol::kTextTooManyListedFiles); }
  // The captions of the message boxes' OK and Cancel buttons.
  static QString OkButtonText() { return QStringLiteral("确定"); }
  static QString CancelButtonText() { return QStringLiteral("取消"); }

  // Shows a message box and returns the button chosen. The default builds a
  // QMessageBox and runs it modally.
  using MessageBoxHandler = std::function<QMessageBox::StandardButton(
      const QString& text, const QString& caption, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)>;
  // Shows the confirm dialog (already loaded) and returns QDialog::Accepted or Rejected.
  using ConfirmHandler = std::function<int(CFileConfirmDlg& dialog)>;
  // Runs the prepared open-file dialog and returns QDialog::Accepted or Rejected.
  using FileDialogHandler = std::function<int(QFileDialog& dialog)>;

  // The open-file dialog's one filter. Its name reads "All Files(*.*)"; it matches every
  // file, names without a dot included (a "*.*" pattern would hide those here).
  static QString FileFilter() { return QStringLiteral("All Files(*.*) (*)"); }

  explicit CDownloadPage(QWidget* parent = nullptr);
  ~CDownloadPage() override;

  // ---- the operator's commands
  // "添加": the file dialog (multi-selection, "All Files(*.*)"), then OpenPaths. True
  // when the file list is not empty at the end (also when the dialog is cancelled).
  bool OpenFiles() override;
  // OpenFiles for paths already chosen: EEPROM image -> confirm and send; otherwise
  // each file is recognised, refused or listed (at most 40; a duplicate identity is
  // asked about). Selects the last line and shows it unless a step ended it early.
  bool OpenPaths(const QStringList& paths);
  void RemoveSelectedFile();  // "删除"
  void MoveSelectedUp();      // "上移"
  void MoveSelectedDown();    // "下移"
  // Shows the selected file's module name, type name, version and creation time
  // (empty texts without a selection).
  void ShowSelectedFile();
  // Empties the file list and the records (the Other page, before OpenFiles).
  void ClearFileList() override;
  // "开始": checks, opens the port and starts the worker.
  void Start();
  // "取消" and the main window's close: true at once when idle; while a run is active
  // asks the operator and returns whether the stop request is now set.
  bool QueryStop();

  // ---- what the main window knows of the page
  QString PageTitle() const override { return QStringLiteral("调试软件下装"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override { return QueryStop(); }
  void StopNow() override { host_.RequestStop(); }
  bool WaitIdle(int timeoutMs) override { return host_.WaitIdle(timeoutMs); }

  // ---- what a driving page may ask (CDownloadDriven)
  // One download over a port the caller opened and keeps, run on the caller's worker
  // thread (refused on the UI thread). 0 success, nonzero failure: 1 also when the
  // configuration check fails or a run is active.
  int RunExternalDownload(ol::Port& port, ol::StopToken stop) override;
  void StopExternalDownload() override;
  std::string LastFileNameUtf8() const override { return LastFileName().toStdString(); }

  // The payment-product installation: install path from the settings file, base
  // package path from its DownloadConfig.ini. Shows the error box on failure (queued
  // when called off the UI thread).
  bool CheckConfiguration();
  // Sends a confirmed EEPROM image terminal after terminal on the page's port.
  void StartEepromDownload(const QString& path);

  // ---- state
  // A run (own, EEPROM or external) is being prepared or is active.
  bool IsRunning() const { return host_.Busy(); }
  // Waits up to timeoutMs (negative: without limit) until no run is active. True when
  // idle at the end.
  bool WaitForRunEnd(int timeoutMs) { return host_.WaitIdle(timeoutMs); }
  // The stop request: set while idle and once a stop was asked for; clear during a run.
  bool StopRequestSet() const { return !host_.Busy() || host_.StopRequested(); }
  bool OwnRun() const { return ownRun_.load() != 0; }
  int FileCount() const;
  std::vector<ol::DownloadFile> Files() const;
  QString InstallPath() const;
  QString BasePackagePath() const;
  QString EepromImagePath() const { return eepromPath_; }
  QString EepromDescription() const { return eepromDescription_; }
  // The file-name part of the last path OpenFiles looked at (the Other page logs it).
  QString LastFileName() const;
  CRunHost& RunHost() { return host_; }
  QString StatusText() const;
  bool PortRefreshActive() const { return portTimer_.isActive(); }

  // ---- seams
  void SetMessageBoxHandler(MessageBoxHandler handler) { messageBox_ = std::move(handler); }
  void SetConfirmHandler(ConfirmHandler handler) { confirm_ = std::move(handler); }
  void SetFileDialogHandler(FileDialogHandler handler) { fileDialog_ = std::move(handler); }
  // Length of one countdown second of the runs started from now on (1000 ms in use;
  // tests shorten it).
  void SetCountdownSecondMs(uint32_t ms) { countdownSecondMs_ = ms; }

  // ---- controls
  QRadioButton* DownloadModeButton() const { return downloadModeButton; }
  QRadioButton* RecoveryModeButton() const { return recoveryModeButton; }
  CPortCombo* PortList() const { return portList; }
  QCheckBox* DeleteTempOption() const { return deleteTempOption; }
  QLineEdit* InfoEdit(int index) const;  // 0..3: module, type, version, creation time / checksum
  QLabel* InfoLabel(int index) const;    // the labels of the four edits (3 is label 1129)
  CButtonBar* FileBar() const { return fileBar; }
  QListWidget* FileList() const { return fileList; }
  QPlainTextEdit* StatusBox() const { return statusBox; }
  CTextProgressCtrl* Progress() const { return progress; }
  QPushButton* StartButton() const { return startButton; }
  QPushButton* CancelButton() const { return cancelButton; }

 protected:
  // Enter and Esc are swallowed anywhere in the page.
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class CDownloadViewUi;

  void BuildControls();
  void OnCommand(int id);
  void OnRecoveryModeClicked();
  void OnDownloadModeClicked();
  bool OpenEepromImage(const QString& path);
  QMessageBox::StandardButton MessageBox(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);
  // A box shown from whatever thread: at once on the UI thread, queued otherwise.
  void Notify(const QString& text, const QString& caption, QMessageBox::Icon icon);
  static QString AppName();
  std::string SelectedPortName() const;
  void SetControlsEnabled(bool enabled);
  void SelectRow(int row);
  // Moves the selected line and record by step (-1 up, +1 down) and keeps it selected.
  void MoveSelected(int step);
  // Opens the selected COM port (115200 8N1); on failure shows the port-open message.
  bool OpenOwnPort();
  // Disables the controls and runs body on the host's worker thread as an own run, with
  // the run's stop token on the page's port; the run ends when body returns.
  void LaunchOwnRun(std::function<void()> body);
  // Reads the configuration, keeps its paths (under the lock) and returns it.
  ol::DownloadConfig ReadConfiguration();

  // What the worker's view calls become on the UI thread.
  void ApplyStatus(const QString& text);
  void ApplyProgressRange(int lower, int upper);
  void ApplyProgressPos(int pos);
  void ApplyPortRefresh(bool on);
  // The end of run `runId`; ignored when a newer run has started since.
  void ApplyRunEnded(uint64_t runId);

  mutable std::mutex configMu_;  // installPath_, basePackagePath_
  std::string installPath_;
  std::string basePackagePath_;
  QString eepromPath_;
  std::atomic<int> ownRun_{0};
  QString eepromDescription_;

  QRadioButton* downloadModeButton = nullptr;
  QRadioButton* recoveryModeButton = nullptr;
  CPortCombo* portList = nullptr;
  QCheckBox* deleteTempOption = nullptr;
  QLineEdit* infoEdits[4] = {};
  QLabel* infoLabels[4] = {};
  CButtonBar* fileBar = nullptr;
  QListWidget* fileList = nullptr;
  QPlainTextEdit* statusBox = nullptr;
  CTextProgressCtrl* progress = nullptr;
  QPushButton* startButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QTimer portTimer_;

  MessageBoxHandler messageBox_;
  ConfirmHandler confirm_;
  FileDialogHandler fileDialog_;
  std::atomic<uint32_t> countdownSecondMs_{1000};
  std::atomic<bool> deleteTempFiles_{true};  // the option, readable from a caller's thread

  // The file records, parallel to the list box, and the last file name. Written on the
  // UI thread; a single download requested from another thread copies them under the lock.
  mutable std::mutex filesMu_;
  ol::DownloadFileList files_;
  QString lastFileName_;

  ol::SerialComm port_;
  ol::DownloadJob job_;       // the own run's job (read by the worker)
  ol::EepromJob eepromJob_;   // the EEPROM worker's job

  CDownloadViewUi view_{*this, host_};  // uses the host only once a run starts
  // Last: destroyed first, so a run still going (the destructor stops it and waits)
  // never outlives the members it uses.
  CRunHost host_;
};
