// The "BootLoader" page: port and baud rate, the boot (or factory pre-installed) file and
// the KALV5 production programs, Start and Cancel, loop download, the success counter,
// elapsed time, status and progress. The run itself is BootWorker on the page's run host.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "bootload/BootDriven.h"
#include "bootload/BootFiles.h"
#include "bootload/BootView.h"
#include "bootload/BootWorker.h"
#include "shell/PortComboUi.h"
#include "shell/RunHost.h"
#include "shell/TextProgressCtrl.h"
#include "shell/WorkPage.h"

class CBootLoaderPage : public QWidget, public CWorkPage, public ol::BootDriven {
  Q_OBJECT

 public:
  static constexpr int kPortRefreshMs = 500;

  // Shows a message box (OK, or OK and Cancel) and returns the button chosen.
  using MessageBoxHandler =
      std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::StandardButtons buttons)>;
  // Runs an open-file dialog with the filter; returns the chosen path, empty on cancel.
  using FileDialogHandler = std::function<QString(const QString& filter)>;

  explicit CBootLoaderPage(QWidget* parent = nullptr);
  ~CBootLoaderPage() override;

  // ---- CWorkPage
  QString PageTitle() const override { return QStringLiteral("BootLoader"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override;
  void StopNow() override;
  bool WaitIdle(int timeoutMs) override;

  // ---- ol::BootDriven
  void SetDriver(ol::BootDriver* driver) override { driver_ = driver; }
  bool ChooseBootFile(const std::string& path) override;
  void SetDrivenPort(const std::string& portText) override;
  bool StartDriven() override;
  void CancelDriven() override {
    if (driven_) StopNow();
  }

  // ---- the operator's commands
  void Browse();          // "浏览..."
  void ChooseCtrl();      // "CTRL程序"
  void ChooseSflash();    // "SFLASH程序"
  void ChooseSpace();     // "空间分配表"
  void ChooseFilesys();   // "FILESYS程序"
  void ChooseUser();      // "USER程序"
  bool Start();           // "开始"
  void Cancel();          // "取消"
  void ClearCounter();    // "清零"

  // ---- seams
  void SetMessageBoxHandler(MessageBoxHandler h) { messageBox_ = std::move(h); }
  void SetFileDialogHandler(FileDialogHandler h) { fileDialog_ = std::move(h); }
  // Brings this page to the front (the tab control's SelectPage, from app/).
  void SetBringToFront(std::function<void()> fn) { bringToFront_ = std::move(fn); }
  void SetTimings(const ol::BootTimings& t) { timings_ = t; }

  // ---- state
  bool Running() const { return host_.Busy(); }
  bool Driven() const override { return driven_; }
  int BootType() const { return bootType_; }
  bool Type3() const { return type3_; }
  uint32_t Counter() const { return counter_.load(); }
  QString Identity() const { return QString::fromStdString(identity_); }
  bool LastRunSucceeded() const { return lastRunSucceeded_; }

  // ---- controls
  CPortCombo* PortList() const { return portList; }
  QComboBox* BaudList() const { return baudList; }
  QPushButton* BrowseButton() const { return browseButton; }
  QLineEdit* BootPathEdit() const { return bootPathEdit; }
  QLineEdit* TypeEdit() const { return typeEdit; }
  QLineEdit* VersionEdit() const { return versionEdit; }
  QLineEdit* ChecksumEdit() const { return checksumEdit; }
  QLabel* SizeLabel() const { return sizeLabel; }
  QPushButton* CtrlButton() const { return ctrlButton; }
  QLineEdit* CtrlEdit() const { return ctrlEdit; }
  QLineEdit* CtrlVersionEdit() const { return ctrlVersionEdit; }
  QPushButton* SflashButton() const { return sflashButton; }
  QLineEdit* SflashEdit() const { return sflashEdit; }
  QPushButton* SpaceButton() const { return spaceButton; }
  QLineEdit* SpaceEdit() const { return spaceEdit; }
  QPushButton* FilesysButton() const { return filesysButton; }
  QLineEdit* FilesysEdit() const { return filesysEdit; }
  QPushButton* UserButton() const { return userButton; }
  QLineEdit* UserEdit() const { return userEdit; }
  QPushButton* StartButton() const { return startButton; }
  QPushButton* CancelButton() const { return cancelButton; }
  QCheckBox* LoopCheck() const { return loopCheck; }
  QLineEdit* CounterEdit() const { return counterEdit; }
  QPushButton* ClearButton() const { return clearButton; }
  QLabel* ElapsedLabel() const { return elapsedLabel; }
  QLabel* StatusLabel() const { return statusLabel; }
  CTextProgressCtrl* Progress() const { return progress; }

 private:
  class View;
  friend class View;

  void BuildControls();
  QMessageBox::StandardButton MessageBox(const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);
  QString ChooseFile(const QString& filter);
  void SetProductionChoices(bool enabled);
  void SetType3Choices(bool enabled);
  // A program choice: dialog, tag test, refusal message; true with the path when accepted.
  bool ChooseProgram(ol::ProgramFile kind, const QString& filter, QLineEdit* edit, uint16_t* identity = nullptr);
  void SetRunControls(bool enabled);
  void RunEnded(const ol::BootWorker& worker);

  // Widgets.
  CPortCombo* portList = nullptr;
  QComboBox* baudList = nullptr;
  QPushButton* browseButton = nullptr;
  QLineEdit* bootPathEdit = nullptr;
  QLineEdit* typeEdit = nullptr;
  QLineEdit* versionEdit = nullptr;
  QLineEdit* checksumEdit = nullptr;
  QLabel* sizeLabel = nullptr;
  QPushButton* ctrlButton = nullptr;
  QLineEdit* ctrlEdit = nullptr;
  QLineEdit* ctrlVersionEdit = nullptr;
  QPushButton* sflashButton = nullptr;
  QLineEdit* sflashEdit = nullptr;
  QPushButton* spaceButton = nullptr;
  QLineEdit* spaceEdit = nullptr;
  QPushButton* filesysButton = nullptr;
  QLineEdit* filesysEdit = nullptr;
  QPushButton* userButton = nullptr;
  QLineEdit* userEdit = nullptr;
  QPushButton* startButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QCheckBox* loopCheck = nullptr;
  QLineEdit* counterEdit = nullptr;
  QPushButton* clearButton = nullptr;
  QLabel* elapsedLabel = nullptr;
  QLabel* statusLabel = nullptr;
  CTextProgressCtrl* progress = nullptr;
  QTimer portTimer_;

  // Page fields.
  int bootType_ = ol::kBootNone;
  uint32_t downloadLength_ = 0;
  bool type3_ = false;
  uint16_t filesysIdentity_ = 0;
  std::atomic<uint32_t> counter_{0};
  bool driven_ = false;
  bool lastRunSucceeded_ = false;
  std::string identity_;
  ol::BootDriver* driver_ = nullptr;
  std::function<void()> bringToFront_;
  ol::BootTimings timings_;
  MessageBoxHandler messageBox_;
  FileDialogHandler fileDialog_;

  // The run: cancel state, the worker's view, the host (declared last: destroyed first,
  // so the worker has stopped before the state it uses goes away).
  std::unique_ptr<ol::BootCancel> cancel_;
  std::unique_ptr<View> view_;
  CRunHost host_;
};
