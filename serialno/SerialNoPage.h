// The serial number page "序列号下装" (tab 3 of the main window).
//
// A three-step wizard takes the product category (up to 10 characters), the version (up
// to 18) and then, for each terminal, a scanned barcode (up to 20): Enter or "下载"
// composes the 32-character serial, opens the chosen transport (the serial port at the
// chosen baud rate, with the K420R PIN pad switch first when K420R is ticked, or the
// first PC/SC reader when M605 is ticked), sends it and appends a line to
// History/BarCode.log. "重试" re-sends the last serial. For M605 the date group writes
// a 4-digit manufacture date, kept in History/SerialDwn.ini.
//
// Threads: the exchanges run on the page's run host, one at a time; the page's controls
// are disabled meanwhile and the worker's texts are posted to the UI thread in order.
// The "其他" page drives the page through CSerialNoDriven (app/ hands it over).
//
// Message boxes go through a replaceable handler, so that tests answer them.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include "serialno/SerialNoDriven.h"
#include "serialno/SerialNoWorker.h"
#include "shell/RunHost.h"
#include "shell/WorkPage.h"

class CPortCombo;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CSerialNoPage : public QWidget, public CWorkPage, public CSerialNoDriven {
  Q_OBJECT

 public:
  static constexpr int kPortRefreshMs = 500;  // port-list refresh (timer 1)
  static constexpr int kStopWaitMs = 5000;

  using MessageBoxHandler = std::function<void(const QString& text, QMessageBox::Icon icon)>;

  explicit CSerialNoPage(QWidget* parent = nullptr);
  ~CSerialNoPage() override;

  // ---- the operator's commands
  void WizardStep();      // "设置" / "下一步" / "完成", or Enter before step 3
  void Download();        // "下载" / "重试", or Enter at step 3
  void Reset();           // "重置"
  void ClickK420r();      // the K420R box was clicked (its tick already toggled)
  void ClickM605();       // the M605 box was clicked
  void DateModify();      // "修改" / "确定"
  void DateDownload();    // the date group's "下载"

  // ---- what the main window knows of the page
  QString PageTitle() const override { return QStringLiteral("序列号下装"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override;
  void StopNow() override { host_.RequestStop(); }
  bool WaitIdle(int timeoutMs) override { return host_.WaitIdle(timeoutMs); }

  // ---- what a driving page may ask (CSerialNoDriven)
  void HandOver(ol::Port& port, int portIndex, std::function<void(bool ok)> ended,
                std::function<void(const std::string& text)> console) override;
  void EndHandOver() override;
  bool Driven() const override { return driven_; }

  // ---- state, for the window and tests
  int Step() const { return step_; }
  QString Prefix() const { return QString::fromStdString(prefix_); }
  QString LastSerial() const { return QString::fromStdString(lastSerial_); }
  bool IsRunning() const { return host_.Busy(); }
  CRunHost& RunHost() { return host_; }

  QLabel* previousSerial = nullptr;  // 1078
  QLabel* currentSerial = nullptr;   // 1077
  QLineEdit* input = nullptr;        // 1070
  QLabel* status = nullptr;          // 1075
  QPushButton* stepButton = nullptr;      // 1071
  QPushButton* downloadButton = nullptr;  // 1072
  QPushButton* resetButton = nullptr;     // 1076
  CPortCombo* portList = nullptr;         // 1005
  QComboBox* baudList = nullptr;          // 1006
  QCheckBox* k420rBox = nullptr;          // 1205
  QCheckBox* m605Box = nullptr;           // 1206
  QLineEdit* dateField = nullptr;         // 1218
  QPushButton* dateModifyButton = nullptr;    // 1219
  QPushButton* dateDownloadButton = nullptr;  // 1216
  QLabel* dateStatus = nullptr;               // 1079

  void SetMessageBoxHandler(MessageBoxHandler handler) { messageBox_ = std::move(handler); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class ViewUi;
  void BuildControls();
  void SetBusy(bool busy);
  void SerialEnded(const ol::serialno::SerialOutcome& outcome, const std::string& serial, bool wasDriven);
  void ShowMessage(const QString& text, QMessageBox::Icon icon);

  CRunHost host_;
  QTimer portTimer_;
  int step_ = 0;
  std::string prefix_;
  std::string lastSerial_;
  // Driven mode: the caller's port and what to tell it.
  bool driven_ = false;
  ol::Port* drivenPort_ = nullptr;
  std::function<void(bool)> drivenEnded_;
  std::function<void(const std::string&)> drivenConsole_;
  // Enabled states to restore after a run.
  bool stepWasEnabled_ = true, downloadWasEnabled_ = false, dateModifyWasEnabled_ = false,
       dateDownloadWasEnabled_ = false, inputWasEnabled_ = false;
  MessageBoxHandler messageBox_;
};
