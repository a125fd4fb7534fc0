// The "其他" page (tab 5 of the main window): the production test console and the
// production-line functions that belong to no other page.
//
// Five modes: console (1) and K420 check (2) run the console connection (SetTimeThread) on
// the selected port; USB test (3), board test (4) and M605 settings (5) run their workers
// on the page's run host.
// Start reads "结束" while something runs and then acts as Stop; Stop ends what actually
// runs whatever mode is selected by then.
//
// The page drives three other pages through the interfaces app/ hands it (OtherPageLinks):
// the download page (the "83XX测试文件" box and the test file download over the console
// port), the boot loader page (the "K420烧片文件" box and the K420 check's burn in its
// driven mode, the terminal identifier after a burn) and the serial number page
// ("@SetSerial" hand-over). It brings those pages to the front and back through the
// page selector it is given, never through the window.
//
// K420 check: the console worker runs the burn and test-mode sequence on its thread. A
// burn hands the port to the boot loader page on the UI thread and waits, without a
// time limit, for that page's BootRunDone or for the stop.
//
// CPLD: the two CPLD buttons show when [Cpld] ToolDirectory is set in orchardline.ini
// (the download button once a .vme file is chosen). The player runs on the run host;
// Ctrl+Enter starts the download while its button is shown and enabled.
//
// Threads: the console worker calls the ConsoleView functions on its own thread; the page
// posts them to the UI thread through its run host. A call that needs an answer (a file
// choice, a message box, a hand-over start) waits for the UI thread and gives up at once
// when the page is stopping, so Stop never waits on its own worker. The KALV5 switch runs
// on the console worker, on the port the running connection lends it.
//
// Message boxes and file dialogs go through replaceable handlers so that tests answer them.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootload/BootDriven.h"
#include "console/BoardTestView.h"
#include "console/ConfigFiles.h"
#include "console/ConsoleView.h"
#include "shell/WorkPage.h"

class CDownloadDriven;
class CSerialNoDriven;
class CRunHost;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTextEdit;

namespace ol {
class Port;
class StopToken;
}  // namespace ol

namespace ol::console {
class SetTimeThread;
}

// What the page drives; every member may be empty (the function then says it is missing).
struct OtherPageLinks {
  CDownloadDriven* download = nullptr;
  CSerialNoDriven* serialNo = nullptr;
  ol::BootDriven* boot = nullptr;
  // Brings a tab to the front; returns the previous index, or -1.
  std::function<int(int index)> selectPage;
};

class COtherPage : public QWidget,
                   public CWorkPage,
                   private ol::console::ConsoleView,
                   private ol::console::BoardTestView,
                   public ol::BootDriver {
  Q_OBJECT

 public:
  enum Mode { kConsole = 1, kK420Check = 2, kUsbTest = 3, kBoardTest = 4, kM605 = 5 };

  // Tab indices of the pages it brings to the front.
  static constexpr int kDownloadTab = 0;
  static constexpr int kBootTab = 2;
  static constexpr int kSerialNoTab = 3;
  static constexpr int kOwnTab = 5;

  static constexpr int kConsoleLimit = 131072;  // past it the console drops its first half
  static constexpr int kUsbListMs = 300;        // timer 1
  static constexpr int kClockMs = 1000;         // timer 2
  static constexpr int kRequestKeyMs = 90;      // timer 3
  static constexpr int kSerialListMs = 200;     // timer 4
  static constexpr int kStopWaitMs = 1000;      // the console connection's end
  static constexpr int kInputLimit = 15;
  static constexpr int kStatusEdges[3] = {280, 550, 800};

  using MessageBoxHandler = std::function<void(const QString& text)>;
  // kind: "config", "img", "k420", "cpld"; returns an absolute path or empty (cancelled).
  using FileDialogHandler = std::function<QString(const QString& kind)>;
  using PortLister = std::function<std::vector<std::string>()>;
  // The board test's questions: true for OK.
  using QuestionHandler = std::function<bool(const QString& text, const QString& title)>;

  explicit COtherPage(QWidget* parent = nullptr);
  ~COtherPage() override;

  void SetLinks(OtherPageLinks links);
  void SetMessageBoxHandler(MessageBoxHandler handler) { messageBox_ = std::move(handler); }
  void SetFileDialogHandler(FileDialogHandler handler) { fileDialog_ = std::move(handler); }
  void SetQuestionHandler(QuestionHandler handler) { question_ = std::move(handler); }
  // The two port lists (names such as "COM3"); default: the port table, all ports and
  // the USB serial ones.
  void SetPortListers(PortLister serial, PortLister usb);

  // CWorkPage
  QString PageTitle() const override { return QStringLiteral("其他"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override { return true; }
  void StopNow() override;
  bool WaitIdle(int timeoutMs) override;

  // ol::BootDriver (the boot loader page, on its UI thread)
  void BootRunDone(bool succeeded) override;
  void SetTerminalIdentity(const std::string& id8) override;

  // Console append (UTF-8, "\r\n" line ends) and colour, on the UI thread.
  void AppendConsole(const QString& text);
  void SetConsoleColour(ol::console::Colour colour);

  // The History log: one line for the terminal identifier at local time `when` (the
  // current time when 0) in <History folder>/<work order>-yyyymmdd.txt, read-only after
  // the write. False when the file cannot be written.
  bool WriteHistory(std::time_t when = 0);

  // State and controls, for tests.
  Mode CurrentMode() const { return mode_; }
  bool Running() const;
  bool ConnectionRunning() const;
  QTextEdit* Console() const { return console_; }
  QLineEdit* InputField() const { return input_; }
  QLabel* InputLabel() const { return inputLabel_; }
  QRadioButton* ModeButton(Mode mode) const;
  QComboBox* PortList() const { return portList_; }
  QCheckBox* RequestBox() const { return requestBox_; }
  QPushButton* StartButton() const { return startButton_; }
  QPushButton* ClearButton() const { return clearButton_; }
  QPushButton* ConfigBox() const { return configBox_; }
  QPushButton* ImageBox() const { return imageBox_; }
  QPushButton* TestFileBox() const { return testFileBox_; }
  QPushButton* BurnFileBox() const { return burnFileBox_; }
  QPushButton* Kalv5Button() const { return kalv5Button_; }
  QPushButton* CpldOpenButton() const { return cpldOpenButton_; }
  QPushButton* CpldDownloadButton() const { return cpldDownloadButton_; }
  std::string CpldFile() const { return cpldFile_; }
  QString StatusText(int part) const;
  std::string InputText() const;
  std::array<uint8_t, 8> TerminalIdentifier() const { return terminalId_; }
  ol::console::SetTimeThread* Connection() const { return connection_.get(); }
  bool RequestTimerActive() const { return requestTimer_.isActive(); }
  bool SerialListTimerActive() const { return serialListTimer_.isActive(); }
  bool UsbListTimerActive() const { return usbListTimer_.isActive(); }

  void EnterMode(Mode mode);
  void OnStart();
  // True when something was stopped (false: nothing ran in modes 1, 2 and 5).
  bool Stop();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // ConsoleView, on the console worker's thread.
  void Append(const std::string& utf8) override;
  void SetColour(ol::console::Colour colour) override;
  void ConsoleAnswered() override;
  std::string ChooseFile(const std::string& kind) override;
  void ShowMessage(const std::string& utf8) override;
  void FilesChanged() override;
  // BoardTestView (Append and SetColour are shared with ConsoleView), on the test's thread.
  void SetStatus(const std::string& utf8) override;
  bool Ask(ol::console::BoardQuestion question) override;

  enum class TestRun { None, Usb, Board, M605 };
  bool StartTestRun(TestRun kind, const std::string& portName);
  void TestRunEnded();

  void BuildUi();
  void FillControls();
  void RefreshPortList(bool usb, bool force);
  void StartConsole();
  void StopConnection();
  void OnRequestBox(bool ticked);
  void OnClear();
  void OnInputEnter();
  void OnConfigBox(bool ticked);
  void OnImageBox(bool ticked);
  void OnTestFileBox(bool ticked);
  void OnBurnFileBox(bool ticked);
  void OnKalv5();
  void OnClock();
  void OnRequestTimer();
  void ShowLoad(const ol::console::LoadResult& r);
  void SetStatus(int part, const QString& text);
  void Message(const QString& text);
  QString ChooseFileOnUi(const QString& kind);
  bool SendKeyEvent(QKeyEvent* event);
  ol::console::ConsoleDrivers MakeDrivers(const std::string& portName);
  // K420 check, on the console worker's thread.
  bool BurnK420(ol::Port& port, const std::string& portName, const ol::StopToken& stop);
  bool ReopenConsolePort(ol::Port& port, const std::string& portName, const ol::StopToken& stop);
  // CPLD, on the UI thread.
  void ShowCpldButtons();
  void OnCpldOpen();
  void OnCpldDownload();
  bool CpldDownloadReady() const;
  // Runs fn on the UI thread and waits for it; fallback when the page stops first.
  bool CallOnUi(const std::function<void()>& fn);

  CRunHost* host_ = nullptr;
  OtherPageLinks links_;
  MessageBoxHandler messageBox_;
  FileDialogHandler fileDialog_;
  QuestionHandler question_;
  std::atomic<TestRun> testRun_{TestRun::None};  // set on the UI thread
  PortLister serialLister_;
  PortLister usbLister_;

  Mode mode_ = kConsole;
  ol::console::ConfigFiles files_;
  std::unique_ptr<ol::console::SetTimeThread> connection_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> testFileTicked_{false};
  std::string inputText_;
  int consolePortIndex_ = 0;
  std::array<uint8_t, 8> terminalId_{};
  std::atomic<bool> burnTicked_{false};
  // The burn's completion: set by BootRunDone on the UI thread, waited for by the worker.
  std::mutex burnMutex_;
  std::condition_variable burnCv_;
  bool burnDone_ = false;
  bool burnSucceeded_ = false;
  std::string cpldToolDir_;
  std::string cpldFile_;
  std::vector<std::string> serialPorts_;
  std::vector<std::string> usbPorts_;
  ol::console::Colour colour_ = ol::console::Colour::Black;

  QTextEdit* console_ = nullptr;
  QLineEdit* input_ = nullptr;
  QLabel* inputLabel_ = nullptr;
  QRadioButton* modeButtons_[6] = {};
  QComboBox* portList_ = nullptr;
  QCheckBox* requestBox_ = nullptr;
  QPushButton* startButton_ = nullptr;
  QPushButton* clearButton_ = nullptr;
  QPushButton* configBox_ = nullptr;
  QPushButton* imageBox_ = nullptr;
  QPushButton* testFileBox_ = nullptr;
  QPushButton* burnFileBox_ = nullptr;
  QPushButton* kalv5Button_ = nullptr;
  QPushButton* cpldOpenButton_ = nullptr;
  QPushButton* cpldDownloadButton_ = nullptr;
  QLabel* statusParts_[3] = {};
  QTimer usbListTimer_;
  QTimer clockTimer_;
  QTimer requestTimer_;
  QTimer serialListTimer_;
};
