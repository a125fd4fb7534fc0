// The core board test page "Core板测试" (tab 1 of the main window).
//
// The operator opens the board's port ("打开"); the page then watches the board through
// its session (coretest/CoreTestSession.h): everything the board prints goes to the log,
// its reports are acknowledged and recorded in the day's workbook, and when the board asks
// for its serial number the operator types it in "录入序列号:" and presses Enter. A board
// too broken to report is recorded by hand ("手动上送"). "关闭" writes what is pending and
// closes the port and the workbook; "清空" empties the log and the entry.
//
// Threads: the session's notifications arrive on its monitor thread and are posted to the
// UI thread through the page's run host, in order; the serial send runs on the host's
// worker so the window stays live during its handshake. Timer 1 shows the clock each
// second (and notices a port that went away); timer 2 (10 ms, single shot) writes the
// pending records from the UI thread. The page never goes away while the send runs.
//
// Message boxes go through a replaceable handler so that tests answer them.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "coretest/CoreTestSession.h"
#include "coretest/CoreTestView.h"
#include "shell/RunHost.h"
#include "shell/WorkPage.h"

class CPortCombo;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

class CCoreTestPage : public QWidget, public CWorkPage, private ol::coretest::CoreTestView {
  Q_OBJECT

 public:
  static constexpr int kLogLimit = 131072;  // characters; past it the older half goes
  static constexpr int kClockMs = 1000;     // timer 1
  static constexpr int kWriteDelayMs = 10;  // timer 2
  static constexpr int kStopWaitMs = 5000;  // closing waits this long for a serial send
  static constexpr int kStatusEdges[3] = {250, 450, 800};

  // Shown when the port went away under the monitor (the page closes its side).
  static QString PortLostText() { return QStringLiteral("串口已断开!"); }

  using MessageBoxHandler = std::function<void(const QString& text, const QString& caption, QMessageBox::Icon icon)>;

  explicit CCoreTestPage(QWidget* parent = nullptr,
                         ol::coretest::CoreTestSession::LocalClock clock = ol::coretest::CoreTestSession::SystemLocalTime);
  ~CCoreTestPage() override;

  // CWorkPage. Closing the window asks nothing here; StopNow ends a serial send.
  QString PageTitle() const override { return QStringLiteral("Core板测试"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override { return true; }
  void StopNow() override;
  bool WaitIdle(int timeoutMs) override;

  void SetMessageBoxHandler(MessageBoxHandler handler) { messageBox_ = std::move(handler); }

  // The log's append rule, for every text the page shows there.
  void AppendToLog(const QString& text);

  // Controls and state, for tests.
  CPortCombo* PortList() const { return portList_; }
  QComboBox* BaudList() const { return baudList_; }
  QComboBox* UploadList() const { return uploadList_; }
  QLineEdit* SerialEntry() const { return serialEntry_; }
  QPushButton* OpenButton() const { return openButton_; }
  QPushButton* CloseButton() const { return closeButton_; }
  QPushButton* ClearButton() const { return clearButton_; }
  QPushButton* UploadButton() const { return uploadButton_; }
  QPlainTextEdit* LogView() const { return log_; }
  QString StatusText(int part) const;
  ol::coretest::CoreTestSession& Session() { return *session_; }
  bool SendRunning() const { return host_->Busy(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void OnOpen();
  void OnClose();
  void OnClear();
  void OnManualUpload();
  void OnClock();
  void OnWriteTimer();

 private:
  // CoreTestView (monitor thread or a worker): posted to the UI thread.
  void AppendLog(const std::string& text) override;
  void StartWriteTimer() override;
  void ShowError(const std::string& text) override;

  void BuildUi();
  void OnEnter();
  void ClosePort(bool portLost);
  void SetStatus(int part, const QString& text);
  void Message(const QString& text, const QString& caption, QMessageBox::Icon icon);
  void ShowSaveResult(const ol::Result& r);

  CRunHost* host_ = nullptr;
  std::unique_ptr<ol::coretest::CoreTestSession> session_;
  MessageBoxHandler messageBox_;

  QPlainTextEdit* log_ = nullptr;
  CPortCombo* portList_ = nullptr;
  QComboBox* baudList_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QPushButton* clearButton_ = nullptr;
  QComboBox* uploadList_ = nullptr;
  QLineEdit* serialEntry_ = nullptr;
  QPushButton* uploadButton_ = nullptr;
  QStatusBar* statusBar_ = nullptr;
  QLabel* statusParts_[3] = {nullptr, nullptr, nullptr};
  QTimer clockTimer_;
  QTimer writeTimer_;
};
