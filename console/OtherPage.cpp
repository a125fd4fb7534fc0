/*
 * Drives a Qt page that talks to terminals in five modes. The serial console and the K420 check
 * run as a SetTimeThread connection held in connection_. The USB test, the 612R/K420R board test,
 * the M605 time setting and the CPLD download run one at a time on the CRunHost worker, and
 * testRun_ names the test run in progress. Worker threads reach the widgets either by posting to
 * the UI thread or by blocking in CallOnUi, which gives up once stopping_ is set or the test run
 * is asked to stop. The K420 check borrows the boot loader, download and serial number pages
 * through links_, switching tabs around each borrowed step.
 */
#include "console/OtherPage.h"

#include "shell/PartStatusBar.h"


#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "console/BoardTest.h"
#include "console/ConsoleKeys.h"
#include "console/Cpld.h"
#include "console/K420Check.h"
#include "console/ConsolePort.h"
#include "console/K420History.h"
#include "console/Kalv5Switch.h"
#include "console/M605Time.h"
#include "console/UsbTest.h"
#include "console/ConsoleSession.h"
#include "console/SetTimeThread.h"
#include "download/DownloadDriven.h"
#include "platform/Clock.h"
#include "platform/DataDir.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"
#include "serialno/SerialNoDriven.h"
#include "shell/RunHost.h"

using ol::console::Colour;
using ol::console::ConfigNeed;
using ol::console::LoadResult;

namespace {

// The size is passed explicitly, so the whole byte string is converted even if it holds NUL bytes.
QString U(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A driven run of the boot loader page that has not ended yet is waited for in steps.
constexpr uint32_t kBootBusyPauseMs = 50;
// The slice in which BurnK420 waits for BootRunDone, so the stop token is checked every 20 ms.
constexpr auto kBurnWaitStep = std::chrono::milliseconds(20);

// USB virtual serial ports: the adapters' and terminals' ttyUSB / ttyACM nodes.
std::vector<std::string> UsbPortNames() {
  std::vector<std::string> names;
  // Matches on the device node but returns each entry's display name, which is what the port list
  // shows and what the runs open.
  for (const ol::PortEntry& e : ol::EnumeratePorts()) {
    if (e.device.find("ttyUSB") != std::string::npos || e.device.find("ttyACM") != std::string::npos)
      names.push_back(e.name);
  }
  return names;
}

bool IsCtrlEnter(const QKeyEvent& e) {
  return (e.key() == Qt::Key_Return || e.key() == Qt::Key_Enter) && e.modifiers().testFlag(Qt::ControlModifier);
}

// The unshifted key of a shifted US-layout character (Qt reports the shifted symbol).
int Unshifted(int c) {
  // The two strings are parallel: the character at index i of kShifted comes from the key at index
  // i of kPlain, so '!' maps to '1' and '?' to '/'. Returns 0 for anything not in kShifted.
  static const char kShifted[] = "~!@#$%^&*()_+{}|:\"<>?";
  static const char kPlain[] = "`1234567890-=[]\\;',./";
  for (int i = 0; kShifted[i]; ++i)
    if (kShifted[i] == c) return kPlain[i];
  return 0;
}

ol::console::KeyPress ToKeyPress(const QKeyEvent& e) {
  using ol::console::Key;
  ol::console::KeyPress p;
  const Qt::KeyboardModifiers m = e.modifiers();
  p.shift = m.testFlag(Qt::ShiftModifier);
  p.control = m.testFlag(Qt::ControlModifier);
  p.alt = m.testFlag(Qt::AltModifier);
  const bool keypad = m.testFlag(Qt::KeypadModifier);
  const int k = e.key();
  if (keypad && k >= Qt::Key_0 && k <= Qt::Key_9) {
    // Keypad digits map onto consecutive enum values from Kp0. Keypad 7 gives Kp0 + (Key_7 -
    // Key_0), that is Kp0 + 7.
    p.key = static_cast<Key>(static_cast<int>(Key::Kp0) + (k - Qt::Key_0));
    return p;
  }
  if (keypad) {
    switch (k) {
      case Qt::Key_Asterisk: p.key = Key::KpMultiply; return p;
      case Qt::Key_Plus: p.key = Key::KpAdd; return p;
      case Qt::Key_Minus: p.key = Key::KpSubtract; return p;
      case Qt::Key_Period: p.key = Key::KpDecimal; return p;
      case Qt::Key_Slash: p.key = Key::KpDivide; return p;
      // Only the keypad Enter becomes KpEnter; Enter without the keypad flag falls through to
      // Key::Enter below.
      case Qt::Key_Enter: p.key = Key::KpEnter; return p;
      default: break;
    }
  }
  switch (k) {
    case Qt::Key_Return:
    case Qt::Key_Enter: p.key = Key::Enter; return p;
    case Qt::Key_Backspace: p.key = Key::Backspace; return p;
    case Qt::Key_Escape: p.key = Key::Escape; return p;
    case Qt::Key_Delete: p.key = Key::Delete; return p;
    case Qt::Key_Tab: p.key = Key::Tab; return p;
    case Qt::Key_Shift: p.key = Key::Shift; return p;
    case Qt::Key_Control: p.key = Key::Control; return p;
    case Qt::Key_Alt: p.key = Key::Alt; return p;
    case Qt::Key_CapsLock: p.key = Key::CapsLock; return p;
    case Qt::Key_Space: p.key = Key::Space; return p;
    default: break;
  }
  if (k >= Qt::Key_A && k <= Qt::Key_Z) {
    // Qt's letter codes equal the upper-case ASCII letters, so the key carries 'A'..'Z' whatever
    // case was typed.
    p.key = static_cast<Key>(k);
    const QString t = e.text();
    // Caps Lock's state shows in the letter the platform produced.
    if (t.size() == 1 && t[0].isLetter()) p.capsOn = t[0].isUpper() != p.shift;
    return p;
  }
  if (k >= 0x20 && k < 0x7F) {
    // A shifted symbol is reported as its plain key with shift forced true. For example '@'
    // becomes '2' with shift, even when the platform did not report the Shift modifier.
    if (const int plain = Unshifted(k)) {
      p.key = static_cast<Key>(plain);
      p.shift = true;
    } else {
      p.key = static_cast<Key>(k);
    }
    return p;
  }
  p.key = Key::Other;
  p.nativeCode = 0x100;  // no byte
  return p;
}

}  // namespace

// ---------------------------------------------------------------- construction

COtherPage::COtherPage(QWidget* parent)
    : QWidget(parent), serialLister_(ol::console::SerialPortNames), usbLister_(UsbPortNames) {
  // The host is created before BuildUi and the timers so that its failure text goes to the console
  // and every worker start has a host.
  host_ = new CRunHost(this);
  host_->OnFailure([this](const std::string& text) { AppendConsole(U("\r\n" + text + "\r\n")); });
  BuildUi();

  connect(&usbListTimer_, &QTimer::timeout, this, [this] { RefreshPortList(true, false); });
  connect(&clockTimer_, &QTimer::timeout, this, &COtherPage::OnClock);
  connect(&requestTimer_, &QTimer::timeout, this, &COtherPage::OnRequestTimer);
  connect(&serialListTimer_, &QTimer::timeout, this, [this] { RefreshPortList(false, false); });
  usbListTimer_.setInterval(kUsbListMs);
  clockTimer_.setInterval(kClockMs);
  requestTimer_.setInterval(kRequestKeyMs);
  serialListTimer_.setInterval(kSerialListMs);

  // Called once directly so the clock part shows the time before the first tick.
  OnClock();
  clockTimer_.start();
  // Checking the radio button programmatically does not emit idClicked, so the mode is entered
  // explicitly.
  modeButtons_[kConsole]->setChecked(true);
  EnterMode(kConsole);
  ShowCpldButtons();
}

COtherPage::~COtherPage() {
  // Detaches the page as the boot loader's driver before anything is torn down, so no BootRunDone
  // arrives during destruction. The connection is then stopped before the host shuts down.
  if (links_.boot) links_.boot->SetDriver(nullptr);
  StopConnection();
  host_->Shutdown();
}

void COtherPage::BuildUi() {
  console_ = new QTextEdit(this);
  console_->setAcceptRichText(false);
  console_->setReadOnly(true);  // keys go to the terminal, not into the text
  console_->setAttribute(Qt::WA_InputMethodEnabled, false);
  QFont font(QStringLiteral("宋体"));
  font.setPointSize(12);
  console_->setFont(font);
  console_->setTextColor(Qt::black);
  // Routes every key on the console through eventFilter, which forwards it to the terminal.
  console_->installEventFilter(this);

  inputLabel_ = new QLabel(QStringLiteral("工单号(回车生效)："), this);
  input_ = new QLineEdit(this);
  input_->setMaxLength(kInputLimit);
  input_->installEventFilter(this);

  auto* modeBox = new QGroupBox(QStringLiteral("功能选择"), this);
  auto* modeLayout = new QGridLayout(modeBox);
  auto* modeGroup = new QButtonGroup(this);
  // Each button's id in the group is its Mode value, so the idClicked id casts straight back to a
  // Mode. The buttons fill a two-column grid.
  const std::pair<Mode, const char*> modes[] = {
      {kConsole, "控制台"}, {kK420Check, "K420检测"}, {kBoardTest, "612R/K420R"}, {kUsbTest, "USB测试"}, {kM605, "M605设置"}};
  int cell = 0;
  for (const auto& [mode, text] : modes) {
    auto* b = new QRadioButton(QString::fromUtf8(text), modeBox);
    modeButtons_[mode] = b;
    modeGroup->addButton(b, mode);
    modeLayout->addWidget(b, cell / 2, cell % 2);
    ++cell;
  }
  connect(modeGroup, &QButtonGroup::idClicked, this, [this](int id) { EnterMode(static_cast<Mode>(id)); });

  auto* controlBox = new QGroupBox(QStringLiteral("控制设置"), this);
  auto* controlLayout = new QVBoxLayout(controlBox);
  portList_ = new QComboBox(controlBox);
  requestBox_ = new QCheckBox(QStringLiteral("显示控制台"), controlBox);
  controlLayout->addWidget(portList_);
  controlLayout->addWidget(requestBox_);
  connect(requestBox_, &QCheckBox::clicked, this, &COtherPage::OnRequestBox);

  startButton_ = new QPushButton(QStringLiteral("开始"), this);
  startButton_->setDefault(true);
  clearButton_ = new QPushButton(QStringLiteral("清空"), this);
  connect(startButton_, &QPushButton::clicked, this, &COtherPage::OnStart);
  connect(clearButton_, &QPushButton::clicked, this, &COtherPage::OnClear);

  auto* fileBox = new QGroupBox(QStringLiteral("打开/关闭文件"), this);
  auto* fileLayout = new QGridLayout(fileBox);
  int fileCell = 0;
  // Each file button is checkable, and its clicked(bool) handler receives the new checked state.
  auto makeBox = [&](const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), fileBox);
    b->setCheckable(true);
    fileLayout->addWidget(b, fileCell / 2, fileCell % 2);
    ++fileCell;
    return b;
  };
  configBox_ = makeBox("配置文件");
  imageBox_ = makeBox("系统配置IMG文件");
  testFileBox_ = makeBox("83XX测试文件");
  burnFileBox_ = makeBox("K420烧片文件");
  connect(configBox_, &QPushButton::clicked, this, &COtherPage::OnConfigBox);
  connect(imageBox_, &QPushButton::clicked, this, &COtherPage::OnImageBox);
  connect(testFileBox_, &QPushButton::clicked, this, &COtherPage::OnTestFileBox);
  connect(burnFileBox_, &QPushButton::clicked, this, &COtherPage::OnBurnFileBox);

  auto* switchBox = new QGroupBox(QStringLiteral("模式切换"), this);
  auto* switchLayout = new QVBoxLayout(switchBox);
  kalv5Button_ = new QPushButton(QStringLiteral("KALV5生产测试"), switchBox);
  switchLayout->addWidget(kalv5Button_);
  connect(kalv5Button_, &QPushButton::clicked, this, &COtherPage::OnKalv5);

  cpldOpenButton_ = new QPushButton(QStringLiteral("打开CPLD文件"), this);
  cpldDownloadButton_ = new QPushButton(QStringLiteral("   下载CPLD    (CTRL + ENTER)"), this);
  // Hidden until ShowCpldButtons finds the CPLD tool.
  cpldOpenButton_->hide();
  cpldDownloadButton_->hide();
  connect(cpldOpenButton_, &QPushButton::clicked, this, &COtherPage::OnCpldOpen);
  connect(cpldDownloadButton_, &QPushButton::clicked, this, &COtherPage::OnCpldDownload);

  auto* side = new QVBoxLayout;
  auto* inputRow = new QHBoxLayout;
  inputRow->addWidget(inputLabel_);
  inputRow->addWidget(input_);
  side->addLayout(inputRow);
  side->addWidget(modeBox);
  side->addWidget(controlBox);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(startButton_);
  buttons->addWidget(clearButton_);
  side->addLayout(buttons);
  side->addWidget(fileBox);
  side->addWidget(switchBox);
  side->addWidget(cpldOpenButton_);
  side->addWidget(cpldDownloadButton_);
  side->addStretch(1);

  auto* body = new QHBoxLayout;
  body->addWidget(console_, 1);
  body->addLayout(side);

  // Fills statusParts_. Part 0 shows the configuration status, part 1 the opened file or the
  // status sent by the session, and part 2 the clock.
  QStatusBar* statusBar = MakePartStatusBar(this, kStatusEdges, statusParts_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body, 1);
  layout->addWidget(statusBar);
}

void COtherPage::SetLinks(OtherPageLinks links) {
  links_ = std::move(links);
  // Registers this page as the boot loader page's driver, so the driven runs that BurnK420 starts
  // report back through BootRunDone.
  if (links_.boot) links_.boot->SetDriver(this);
}

void COtherPage::SetPortListers(PortLister serial, PortLister usb) {
  serialLister_ = std::move(serial);
  usbLister_ = std::move(usb);
  // The cached lists are cleared so the forced refresh rebuilds from the new listers.
  serialPorts_.clear();
  usbPorts_.clear();
  RefreshPortList(mode_ == kUsbTest, true);
}

// ---------------------------------------------------------------- modes

QRadioButton* COtherPage::ModeButton(Mode mode) const {
  // Out-of-range modes give null instead of indexing past modeButtons_.
  return mode >= kConsole && mode <= kM605 ? modeButtons_[mode] : nullptr;
}

bool COtherPage::ConnectionRunning() const { return connection_ != nullptr; }

bool COtherPage::Running() const { return connection_ != nullptr || testRun_ != TestRun::None; }

void COtherPage::EnterMode(Mode mode) {
  if (mode == kUsbTest) {
    inputLabel_->hide();
    input_->hide();
    mode_ = kUsbTest;
    serialListTimer_.stop();
    // While a connection or test run is going, the port list and request box keep their state, and
    // no polling starts.
    if (!Running()) {
      portList_->setEnabled(true);
      requestBox_->setEnabled(true);
      RefreshPortList(true, true);
      usbListTimer_.start();
    }
    FillControls();
    return;
  }
  // Every other mode starts as the console.
  inputLabel_->show();
  input_->show();
  // The dial-number label is the default for every non-USB mode; K420 check replaces it below.
  inputLabel_->setText(QStringLiteral("拨号号码(回车生效):"));
  usbListTimer_.stop();
  if (!Running()) {
    portList_->setEnabled(true);
    requestBox_->setEnabled(true);
    RefreshPortList(false, true);
    serialListTimer_.start();
  }
  mode_ = mode;
  switch (mode) {
    case kK420Check:
      inputLabel_->setText(QStringLiteral("  工单号(回车生效):"));
      input_->setFocus();
      break;
    case kBoardTest:
      inputLabel_->hide();
      input_->hide();
      break;
    case kM605:
      inputLabel_->hide();
      input_->hide();
      // M605 works through PC/SC readers, so the serial port list and the console request are
      // disabled and not polled.
      portList_->setEnabled(false);
      requestBox_->setEnabled(false);
      serialListTimer_.stop();
      break;
    default:
      break;
  }
  FillControls();
}

void COtherPage::FillControls() {
  // Reapplies the stored mode, input text and file states to the widgets. It is also used after a
  // worker reports FilesChanged.
  modeButtons_[mode_]->setChecked(true);
  input_->setText(U(inputText_));
  const ol::console::ConfigSnapshot s = files_.Snapshot();
  configBox_->setChecked(s.configTicked);
  configBox_->setText(s.configTicked ? QStringLiteral("已打开配置文件") : QStringLiteral("配置文件"));
  imageBox_->setChecked(s.imageTicked);
  imageBox_->setText(s.imageTicked ? QStringLiteral("已打开IMG文件") : QStringLiteral("系统配置IMG文件"));
  testFileBox_->setChecked(testFileTicked_.load());
  SetStatus(0, U(s.statusUtf8));
}

void COtherPage::RefreshPortList(bool usb, bool force) {
  std::vector<std::string>& list = usb ? usbPorts_ : serialPorts_;
  const PortLister& lister = usb ? usbLister_ : serialLister_;
  std::vector<std::string> fresh = lister ? lister() : std::vector<std::string>{};
  // Rebuilt only when the count differs, as the device lists are compared.
  if (fresh.size() != list.size()) list = std::move(fresh);
  // The combo box is rebuilt only when forced or when its count differs from the list. A rebuild
  // selects the first port, dropping the earlier choice.
  if (!force && static_cast<int>(list.size()) == portList_->count()) return;
  portList_->clear();
  for (const std::string& name : list) portList_->addItem(U(name));
  if (!list.empty()) portList_->setCurrentIndex(0);
}

// ---------------------------------------------------------------- Start and Stop

void COtherPage::OnStart() {
  if (Stop()) return;  // a second Start while something runs acts as Stop
  const std::string portName = portList_->currentText().toStdString();
  bool started = false;
  switch (mode_) {
    case kConsole:
    case kK420Check: {
      serialListTimer_.stop();
      stopping_ = false;
      // The connection gets this page as its view, the shared configuration files and the drivers
      // built for the chosen port.
      auto connection = std::make_unique<ol::console::SetTimeThread>(
          static_cast<ol::console::ConsoleView&>(*this), files_, MakeDrivers(portName));
      connection->SetDialNumber(inputText_);
      ol::console::ConsoleOptions options;
      options.portName = portName;
      options.mode = mode_ == kK420Check ? ol::console::ConsoleMode::K420Check : ol::console::ConsoleMode::Console;
      options.reopen = true;
      std::string why;
      // Remembered for the serial number page, which is handed the same port index during a
      // hand-over.
      consolePortIndex_ = portList_->currentIndex();
      // Stored before Start and reset if Start fails, so a failure leaves the page with no
      // connection and the serial polling running again.
      connection_ = std::move(connection);
      if (!connection_->Start(options, &why)) {
        connection_.reset();
        AppendConsole(U("\r\n" + (portName.empty() ? std::string("没有可用的串口") : portName) + ": " + why + "\r\n"));
        serialListTimer_.start();
        return;
      }
      // USB test cannot be chosen while the connection runs; Stop enables it again.
      modeButtons_[kUsbTest]->setEnabled(false);
      started = true;
      break;
    }
    case kUsbTest:
      if (portName.empty()) {
        Message(QStringLiteral("请将USB设备连接到PC上!"));
        return;
      }
      started = StartTestRun(TestRun::Usb, portName);
      break;
    case kBoardTest:
      started = StartTestRun(TestRun::Board, portName);
      break;
    case kM605:
      started = StartTestRun(TestRun::M605, portName);
      break;
  }
  // On a failed start the controls stay as they were, ready for another Start.
  if (!started) return;
  portList_->setEnabled(false);
  startButton_->setText(QStringLiteral("结束"));
  console_->setFocus();
}

void COtherPage::StopConnection() {
  if (!connection_) return;
  // Set first so that any worker blocked in CallOnUi returns and the UI lambdas skip their dialogs
  // while the connection shuts down.
  stopping_ = true;
  if (links_.boot) links_.boot->CancelDriven();
  requestBox_->setChecked(false);
  requestTimer_.stop();
  if (links_.download) links_.download->StopExternalDownload();
  // Stop is bounded by kStopWaitMs; on timeout only a message is shown and the teardown continues.
  if (!connection_->Stop(kStopWaitMs)) AppendConsole(QStringLiteral("\r\n关闭线程失败\r\n"));
  // The serial number page may still hold the port: take it back before it goes.
  if (links_.serialNo && links_.serialNo->Driven()) links_.serialNo->EndHandOver();
  connection_.reset();  // waits for a worker that outlived the bound
}

bool COtherPage::Stop() {
  // Whatever mode is selected now, end what actually runs. A test run ends by itself
  // once asked and restores the controls when it has (TestRunEnded).
  if (testRun_ != TestRun::None) {
    host_->RequestStop();
    return true;
  }
  if (!connection_) return false;
  StopConnection();
  modeButtons_[kUsbTest]->setEnabled(true);
  portList_->setEnabled(true);
  startButton_->setText(QStringLiteral("开始"));
  // Serial port polling resumes only in the serial modes; the USB list timer is started by
  // EnterMode, and M605 polls nothing.
  if (mode_ == kConsole || mode_ == kK420Check || mode_ == kBoardTest) serialListTimer_.start();
  return true;
}

void COtherPage::StopNow() {
  // Asks both kinds of work to end: the host's test run and, through Stop, the connection.
  host_->RequestStop();
  Stop();
}

bool COtherPage::StartTestRun(TestRun kind, const std::string& portName) {
  if (host_->Busy()) return false;  // the KALV5 switch is still collecting its reply
  std::function<void(ol::StopToken)> body;
  auto& view = static_cast<ol::console::BoardTestView&>(*this);
  switch (kind) {
    case TestRun::Usb: {
      // Shared so the worker lambda keeps the open port alive for as long as the run lasts.
      auto port = std::make_shared<ol::SerialComm>();
      std::string why;
      if (!ol::console::OpenConsolePort(*port, portName, &why)) {
        AppendConsole(U("\r\n" + portName + ": " + why + "\r\n"));
        return false;
      }
      usbListTimer_.stop();
      // The view is this page, captured by reference, so the run writes to the page through the
      // worker-side view methods.
      body = [port, &view](ol::StopToken stop) {
        port->SetStopToken(stop);
        ol::console::RunUsbTest(*port, view, stop);
      };
      // The console mode stays disabled until TestRunEnded or a failed host start enables it.
      modeButtons_[kConsole]->setEnabled(false);
      break;
    }
    case TestRun::Board:
      body = [portName, &view](ol::StopToken stop) { ol::console::RunBoardTest(portName, view, stop); };
      break;
    case TestRun::M605:
      body = [this](ol::StopToken stop) {
        // Default options: no terminal limit, so the run lasts until the stop, with each line
        // posted to the console.
        ol::console::RunM605Time([this](const std::string& text) { Append(text); }, stop);
      };
      break;
    case TestRun::None:
      return false;
  }
  if (!host_->Start(std::move(body), [this] { TestRunEnded(); })) {
    modeButtons_[kConsole]->setEnabled(true);
    return false;
  }
  // testRun_ is set only after the host accepted the body, so Running and Stop see a test run only
  // when one really started.
  testRun_ = kind;
  return true;
}

void COtherPage::TestRunEnded() {
  testRun_ = TestRun::None;
  modeButtons_[kConsole]->setEnabled(true);
  // In M605 mode the port list stays disabled because that mode does not use it.
  portList_->setEnabled(mode_ != kM605);
  startButton_->setText(QStringLiteral("开始"));
  if (mode_ == kUsbTest) {
    usbListTimer_.start();
  } else if (mode_ != kM605) {
    serialListTimer_.start();
  }
}

bool COtherPage::WaitIdle(int timeoutMs) { return host_->WaitIdle(timeoutMs); }

// ---------------------------------------------------------------- controls

void COtherPage::OnRequestBox(bool ticked) {
  // Without a connection there is nothing to ask, so the box unticks itself.
  if (!connection_) {
    requestBox_->setChecked(false);
    requestTimer_.stop();
    return;
  }
  // While ticked, the timer sends a console request every kRequestKeyMs until ConsoleAnswered
  // stops it.
  if (ticked)
    requestTimer_.start();
  else
    requestTimer_.stop();
}

void COtherPage::OnRequestTimer() {
  if (connection_) connection_->SendConsoleRequest();
}

void COtherPage::OnClear() {
  console_->clear();
  console_->setFocus();
}

void COtherPage::OnInputEnter() {
  // Kept for the next Start and for the K420 history record, and passed to a running connection at
  // once.
  inputText_ = input_->text().toStdString();
  if (connection_) connection_->SetDialNumber(inputText_);
}

std::string COtherPage::InputText() const { return inputText_; }

void COtherPage::ShowLoad(const LoadResult& r) {
  if (!r.consoleUtf8.empty()) AppendConsole(U(r.consoleUtf8));
  if (r.statusChanged) SetStatus(0, U(r.statusUtf8));
  if (!r.refusalUtf8.empty()) Message(U(r.refusalUtf8));
}

void COtherPage::OnConfigBox(bool ticked) {
  if (!ticked) {
    // Unticking forgets the loaded configuration; FillControls then shows the reset state from the
    // snapshot.
    files_.ForgetConfig();
    FillControls();
    return;
  }
  const QString path = ChooseFileOnUi(QStringLiteral("config"));
  if (path.isEmpty()) {
    // A cancelled dialog is reported to files_ and leaves the box unticked.
    files_.ConfigCancelled();
    configBox_->setChecked(false);
    return;
  }
  const LoadResult r = files_.LoadConfig(path.toStdString(), ConfigNeed::Any);
  ShowLoad(r);
  // The box stays ticked only when the load succeeded.
  configBox_->setChecked(r.ok);
  configBox_->setText(r.ok ? QStringLiteral("已打开配置文件") : QStringLiteral("配置文件"));
}

void COtherPage::OnImageBox(bool ticked) {
  if (!ticked) {
    files_.ForgetImage();
    FillControls();
    return;
  }
  const QString path = ChooseFileOnUi(QStringLiteral("img"));
  if (path.isEmpty()) {
    imageBox_->setChecked(false);
    return;
  }
  const LoadResult r = files_.LoadImage(path.toStdString());
  ShowLoad(r);
  imageBox_->setChecked(r.ok);
  imageBox_->setText(r.ok ? QStringLiteral("已打开IMG文件") : QStringLiteral("系统配置IMG文件"));
}

void COtherPage::OnTestFileBox(bool ticked) {
  if (!ticked) {
    // testFileTicked_ is atomic because the worker reads it in testFileDownload to decide whether
    // to run the download.
    testFileTicked_ = false;
    testFileBox_->setText(QStringLiteral("测试文件"));
    return;
  }
  if (links_.download) {
    // The download page's file list is cleared before opening, so only the newly chosen files are
    // used.
    links_.download->ClearFileList();
    if (links_.download->OpenFiles()) {
      SetStatus(1, U(links_.download->LastFileNameUtf8()));
      testFileBox_->setText(QStringLiteral("已打开测试文件"));
      testFileTicked_ = true;
      return;
    }
  } else {
    Message(QStringLiteral("调试软件下装页不可用"));
  }
  SetStatus(1, QString());
  testFileTicked_ = false;
  testFileBox_->setChecked(false);
}

void COtherPage::OnBurnFileBox(bool ticked) {
  // Cleared first, so every path that does not reach a chosen boot file leaves the burn off.
  burnTicked_ = false;
  if (!ticked) {
    burnFileBox_->setText(QStringLiteral("K420烧片文件"));
    return;
  }
  bool ok = false;
  if (links_.boot) {
    const QString path = ChooseFileOnUi(QStringLiteral("k420"));
    // Ticked only when a file was picked and the boot loader page accepted it.
    ok = !path.isEmpty() && links_.boot->ChooseBootFile(path.toStdString());
  } else {
    Message(QStringLiteral("BootLoader页不可用"));
  }
  if (ok) {
    burnFileBox_->setText(QStringLiteral("已打开K420烧片"));
    burnTicked_ = true;
    return;
  }
  SetStatus(1, QString());
  burnFileBox_->setChecked(false);
}

void COtherPage::OnKalv5() {
  // The switch talks to the terminal on the console's port: the running connection lends
  // it between the terminal's bursts. Without a connection there is no open port.
  auto done = [this](bool accepted) {
    // Runs on the UI thread through host_->Post from the lent callback. It re-enables the button
    // and reports a failed or refused switch.
    kalv5Button_->setEnabled(true);
    if (!accepted) Message(QStringLiteral("串口通讯失败"));
  };
  // Disabled until done runs, so the switch cannot be started twice.
  kalv5Button_->setEnabled(false);
  const bool lent = connection_ && connection_->Lend([this, done](ol::Port& port, const ol::StopToken& stop) {
    const bool accepted = ol::console::RunKalv5Switch(port, stop);
    host_->Post([done, accepted] { done(accepted); });
  });
  if (!lent) done(false);  // not running, stopping, or its port is gone
}

void COtherPage::OnClock() {
  // A connection whose worker ended by itself (its port gone for good) is stopped here,
  // so the page offers Start again.
  if (connection_ && connection_->Ended()) Stop();
  // The clock part refreshes on every kClockMs tick.
  SetStatus(2, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

void COtherPage::SetStatus(int part, const QString& text) { statusParts_[part]->setText(text); }

QString COtherPage::StatusText(int part) const { return statusParts_[part]->text(); }

void COtherPage::Message(const QString& text) {
  // When the messageBox_ hook is set, it receives the text instead of a modal box being shown.
  if (messageBox_) {
    messageBox_(text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok, this);
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
  box.exec();
}

QString COtherPage::ChooseFileOnUi(const QString& kind) {
  // The fileDialog_ hook, when set, answers instead of the dialog. Each kind picks its filter, and
  // any other kind, such as "k420", offers all files.
  if (fileDialog_) return fileDialog_(kind);
  QString filter = QStringLiteral("所有文件(*.*)");
  if (kind == QStringLiteral("config")) filter = QStringLiteral("配置文件(*.pct *.ini)");
  if (kind == QStringLiteral("img")) filter = QStringLiteral("img文件(*.img)");
  if (kind == QStringLiteral("cpld")) filter = QString::fromUtf8(ol::console::kCpldFileFilter);
  return QFileDialog::getOpenFileName(this, QString(), QString(), filter);
}

// ---------------------------------------------------------------- console

void COtherPage::AppendConsole(const QString& text) {
  QString t = text;
  // Carriage returns are dropped so the terminal's "\r\n" shows as one line break.
  t.remove(QLatin1Char('\r'));
  QTextDocument* doc = console_->document();
  // When the new text would pass kConsoleLimit, the first half of the current characters is
  // removed. For example, with 10000 characters shown the first 5000 go before the text is added.
  if (doc->characterCount() + t.size() > kConsoleLimit) {
    // Drop the first half of what is shown.
    QTextCursor cut(doc);
    cut.movePosition(QTextCursor::Start);
    cut.setPosition(doc->characterCount() / 2, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
  }
  QTextCursor c(doc);
  c.movePosition(QTextCursor::End);
  QTextCharFormat f;
  // Each insert takes the colour last set through SetConsoleColour: red or black.
  f.setForeground(colour_ == Colour::Red ? QColor(Qt::red) : QColor(Qt::black));
  c.insertText(t, f);
  // Keeps the newest output in view after every append.
  console_->verticalScrollBar()->setValue(console_->verticalScrollBar()->maximum());
}

void COtherPage::SetConsoleColour(Colour colour) { colour_ = colour; }

void COtherPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The CPLD tool is looked for again each time the page is shown.
  ShowCpldButtons();
  console_->setFocus();
}

bool COtherPage::SendKeyEvent(QKeyEvent* event) {
  if (!connection_) return false;
  const int byte = ol::console::MapKey(ToKeyPress(*event));
  // Keys that MapKey gives no byte for (negative) are not sent, and false is returned.
  if (byte < 0) return false;
  connection_->SendKey(static_cast<uint8_t>(byte));
  return true;
}

bool COtherPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Checked before the plain Enter case, so Ctrl+Enter in the input field starts the CPLD
    // download when it is ready instead of taking the number. When it is not ready, it falls
    // through to OnInputEnter.
    if ((watched == input_ || watched == console_) && IsCtrlEnter(*key) && CpldDownloadReady()) {
      OnCpldDownload();
      return true;
    }
    if (watched == input_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      OnInputEnter();
      return true;
    }
    if (watched == console_) {
      SendKeyEvent(key);
      // Every key press on the console is swallowed, including those that SendKeyEvent did not
      // send.
      return true;  // the console's text is the terminal's, never typed into
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- worker side

bool COtherPage::CallOnUi(const std::function<void()>& fn) {
  // On the UI thread the function runs at once; from a worker it is posted and the caller blocks
  // until it has run.
  if (host_->OnUiThread()) {
    fn();
    return true;
  }
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // The state is shared and fn is copied into the posted lambda, so the lambda stays valid even
  // after the waiter has given up and returned.
  auto state = std::make_shared<State>();
  host_->Post([fn, state] {
    fn();
    std::lock_guard<std::mutex> lock(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->m);
  while (!state->done) {
    // The waiter checks every 20 ms and returns false when the connection is stopping or the test
    // run has been asked to stop. The posted function may still run later.
    if (stopping_.load() || (testRun_ != TestRun::None && host_->StopRequested())) return false;
    state->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void COtherPage::Append(const std::string& utf8) {
  // Does not block: the text is converted here and appended later on the UI thread.
  host_->Post([this, text = U(utf8)] { AppendConsole(text); });
}

void COtherPage::SetColour(Colour colour) {
  host_->Post([this, colour] { SetConsoleColour(colour); });
}

void COtherPage::ConsoleAnswered() {
  host_->Post([this] {
    // The terminal answered, so the request timer is stopped and the box unticked.
    requestTimer_.stop();
    requestBox_->setChecked(false);
  });
}

std::string COtherPage::ChooseFile(const std::string& kind) {
  auto path = std::make_shared<std::string>();
  if (!CallOnUi([this, kind, path] {
        // Skips the dialog when the stop began before the posted call ran.
        if (stopping_.load()) return;
        *path = ChooseFileOnUi(U(kind)).toStdString();
      }))
    return {};
  // A path chosen while the stop was beginning is discarded.
  return stopping_.load() ? std::string() : *path;
}

void COtherPage::ShowMessage(const std::string& utf8) {
  CallOnUi([this, text = U(utf8)] {
    if (!stopping_.load()) Message(text);
  });
}

void COtherPage::FilesChanged() {
  host_->Post([this] { FillControls(); });
}

void COtherPage::SetStatus(const std::string& utf8) {
  host_->Post([this, text = U(utf8)] { SetStatus(1, text); });
}

bool COtherPage::Ask(ol::console::BoardQuestion question) {
  const bool failed = question == ol::console::BoardQuestion::Failed;
  const QString text = QString::fromUtf8(failed ? ol::console::kBoardFailedQuestion : ol::console::kBoardPassedQuestion);
  const QString title = QString::fromUtf8(failed ? ol::console::kBoardFailedTitle : ol::console::kBoardPassedTitle);
  // The answer defaults to false, so a call that was skipped or abandoned counts as Cancel.
  auto answer = std::make_shared<bool>(false);
  const bool asked = CallOnUi([this, text, title, failed, answer] {
    if (host_->StopRequested()) return;
    if (question_) {
      *answer = question_(text, title);
      return;
    }
    QMessageBox box(failed ? QMessageBox::Critical : QMessageBox::Information, title, text,
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
    if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(QStringLiteral("取消"));
    *answer = box.exec() == QMessageBox::Ok;
  });
  // Yes only when the question ran, was answered OK, and no stop was asked for meanwhile.
  return asked && *answer && !host_->StopRequested();
}

ol::console::ConsoleDrivers COtherPage::MakeDrivers(const std::string& portName) {
  ol::console::ConsoleDrivers d;
  if (links_.serialNo) {
    // Runs on the connection's worker. It hands the open port to the serial number page on the UI
    // thread and returns whether the hand-over started. The result is false when the page is
    // stopping, has no connection, or CallOnUi gave up.
    d.serialHandOver = [this](ol::Port& port) {
      auto started = std::make_shared<bool>(false);
      CallOnUi([this, &port, started] {
        if (stopping_.load() || !connection_) return;
        ol::console::SetTimeThread* connection = connection_.get();
        links_.serialNo->HandOver(
            port, consolePortIndex_,
            [this, connection](bool) {
              // Compares with the connection captured at hand-over, so an end reported after that
              // connection was replaced is ignored.
              if (connection_.get() == connection) connection->HandOverEnded();
            },
            [this](const std::string& text) { AppendConsole(U(text)); });
        if (links_.selectPage) links_.selectPage(kSerialNoTab);
        *started = true;
      });
      return *started;
    };
    // Ends a hand-over that the serial number page still drives and returns to this page's tab.
    d.serialHandOverBack = [this] {
      CallOnUi([this] {
        if (links_.serialNo->Driven()) links_.serialNo->EndHandOver();
        if (links_.selectPage) links_.selectPage(kOwnTab);
      });
    };
  }
  if (links_.download) {
    d.testFileDownload = [this](ol::Port& port, ol::StopToken stop) {
      ol::console::TestFileRun run;
      // Nothing runs unless the test file box is ticked; run.ran then stays false.
      if (!testFileTicked_.load()) return run;
      run.ran = true;
      host_->Post([this] {
        if (links_.selectPage) links_.selectPage(kDownloadTab);
      });
      // The download runs synchronously on the worker over the console's port, between the two tab
      // switches.
      run.result = links_.download->RunExternalDownload(port, stop);
      run.fileNameUtf8 = links_.download->LastFileNameUtf8();
      // The session shows the outcome on the console.
      host_->Post([this] {
        if (links_.selectPage) links_.selectPage(kOwnTab);
      });
      return run;
    };
  }
  // The lister is copied now, so a later SetPortListers does not change the one the running
  // connection uses.
  d.listSerialPorts = [lister = serialLister_] { return lister ? lister() : std::vector<std::string>{}; };
  // K420 check. The worker hands the port over open at its start and closed after
  // "K420V2_END  " and "K420V2_RESET"; the sequences open it again on the same object.
  const ol::console::AppendFn append = [this](const std::string& text) { Append(text); };
  d.k420BurnAndTest = [this, portName, append](ol::Port& port, ol::StopToken stop) {
    ol::console::K420Hooks hooks;
    // The burn choice is read once per check, when the check starts.
    hooks.burnTicked = burnTicked_.load();
    if (links_.boot)
      hooks.burn = [this, portName](ol::Port& p, const ol::StopToken& s) { return BurnK420(p, portName, s); };
    hooks.writeHistory = [this] {
      auto written = std::make_shared<bool>(false);
      // True only when the UI call completed and the history file was written.
      return CallOnUi([this, written] { *written = WriteHistory(); }) && *written;
    };
    // Without a burn the port is reopened here; with a burn, BurnK420 closes it and reopens it
    // after a successful run.
    if (!hooks.burnTicked) ReopenConsolePort(port, portName, stop);
    return ol::console::K420BurnAndTest(port, stop, append, hooks);
  };
  d.k420TestModeEntry = [this, portName, append](ol::Port& port, ol::StopToken stop) {
    ReopenConsolePort(port, portName, stop);
    return ol::console::K420TestModeEntry(port, stop, append);
  };
  return d;
}

bool COtherPage::ReopenConsolePort(ol::Port& port, const std::string& portName, const ol::StopToken& stop) {
  std::string why;
  if (ol::console::ReopenConsolePort(port, portName, stop, &why)) return true;
  // A failure with no reason gives no console line.
  if (!why.empty()) Append("\r\n" + portName + ": " + why + "\r\n");
  return false;
}

// One burn: the boot loader page runs driven on this page's port while the worker waits
// for its BootRunDone (or the stop). True when the page's run succeeded; the console
// port is then open again.
bool COtherPage::BurnK420(ol::Port& port, const std::string& portName, const ol::StopToken& stop) {
  // The port is closed before the boot loader page opens the board's port itself.
  port.Close();  // the boot loader page opens the board's port itself
  enum class Begin { Started, Busy, Failed };
  auto begin = std::make_shared<Begin>(Begin::Failed);
  // Retries while the boot loader page still runs an earlier driven run, pausing kBootBusyPauseMs
  // between tries. It ends on a start, a failure, a stop or a refused UI call.
  for (;;) {
    *begin = Begin::Failed;
    const bool called = CallOnUi([this, portName, begin] {
      if (stopping_.load() || !links_.boot) return;
      // The end of an earlier driven run (a stopped check's) is still on its way.
      if (links_.boot->Driven()) {
        *begin = Begin::Busy;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(burnMutex_);
        // Cleared under the lock before StartDriven, so a BootRunDone from an earlier run cannot
        // be read as this run's result.
        burnDone_ = false;
        burnSucceeded_ = false;
      }
      if (links_.selectPage) links_.selectPage(kBootTab);
      links_.boot->SetDrivenPort(portName);
      *begin = links_.boot->StartDriven() ? Begin::Started : Begin::Failed;
    });
    if (!called || stop.StopRequested()) return false;
    if (*begin != Begin::Busy) break;
    if (ol::SleepUnlessStopped(kBootBusyPauseMs, stop)) return false;
  }
  bool succeeded = false;
  if (*begin == Begin::Started) {
    std::unique_lock<std::mutex> lock(burnMutex_);
    while (!burnDone_ && !stop.StopRequested()) burnCv_.wait_for(lock, kBurnWaitStep);
    succeeded = burnDone_ && burnSucceeded_;
  }
  // Every path that tried a burn returns to this page's tab, whatever the outcome.
  host_->Post([this] {
    if (links_.selectPage) links_.selectPage(kOwnTab);
  });
  if (!succeeded || stop.StopRequested()) return false;
  // The port is reopened only after a successful burn. Its own result does not change the true
  // that is returned.
  ReopenConsolePort(port, portName, stop);
  return true;
}

// ---------------------------------------------------------------- boot loader page, History

void COtherPage::BootRunDone(bool succeeded) {
  {
    std::lock_guard<std::mutex> lock(burnMutex_);
    burnDone_ = true;
    burnSucceeded_ = succeeded;
  }
  // The notify comes after the lock is released; the waiter in BurnK420 reads both flags under the
  // same mutex.
  burnCv_.notify_all();
}

void COtherPage::SetTerminalIdentity(const std::string& id8) {
  // The identity is zero-filled first, then filled with as many bytes as fit. A shorter id leaves
  // trailing zeros and a longer one is cut at the array size.
  terminalId_.fill(0);
  for (size_t i = 0; i < terminalId_.size() && i < id8.size(); ++i) terminalId_[i] = static_cast<uint8_t>(id8[i]);
}

bool COtherPage::WriteHistory(std::time_t when) {
  // Records the work order number from the input field with the last terminal identity set.
  return ol::console::WriteK420History(ol::HistoryDirectory(), inputText_, terminalId_, when);
}

// ---------------------------------------------------------------- CPLD

void COtherPage::ShowCpldButtons() {
  cpldToolDir_ = ol::console::CpldToolDirectory();
  const bool installed = !cpldToolDir_.empty();
  cpldOpenButton_->setVisible(installed);
  // The download button needs both the installed tool and a chosen file.
  cpldDownloadButton_->setVisible(installed && !cpldFile_.empty());
}

bool COtherPage::CpldDownloadReady() const {
  // Not ready while a download runs, because the button stays disabled until that run's completion
  // callback.
  return cpldDownloadButton_->isVisible() && cpldDownloadButton_->isEnabled();
}

void COtherPage::OnCpldOpen() {
  ShowCpldButtons();
  if (cpldToolDir_.empty()) {
    Message(QString::fromUtf8(ol::console::kCpldNotInstalled));
    return;
  }
  const QString path = ChooseFileOnUi(QStringLiteral("cpld"));
  if (!path.isEmpty()) {
    // A cancelled dialog keeps any file chosen earlier.
    cpldFile_ = path.toStdString();
    cpldDownloadButton_->show();
    SetStatus(1, U(ol::console::CpldOpenedText(cpldFile_)));
  }
  console_->setFocus();
}

void COtherPage::OnCpldDownload() {
  if (!cpldDownloadButton_->isEnabled() || cpldFile_.empty()) return;
  ShowCpldButtons();
  if (cpldToolDir_.empty()) {
    Message(QString::fromUtf8(ol::console::kCpldNotInstalled));
    return;
  }
  // Starts as kCpldStartFailed, so the outcome text reports a start failure unless the body stores
  // the player's code.
  auto code = std::make_shared<int>(ol::console::kCpldStartFailed);
  const bool started = host_->Start(
      [tool = cpldToolDir_, file = cpldFile_, code](ol::StopToken stop) {
        const ol::console::CpldRun run = ol::console::RunCpldPlayer(tool, file, stop);
        // The player's error text goes to stderr only; the console shows the outcome code's text.
        if (!run.error.empty()) std::fprintf(stderr, "CPLD player: %s\n", run.error.c_str());
        *code = run.code;
      },
      [this, code] {
        AppendConsole(QString::fromUtf8(ol::console::CpldOutcomeText(*code)));
        cpldDownloadButton_->setEnabled(true);
      });
  if (!started) {
    // A test run or the KALV5 switch holds the page's worker.
    AppendConsole(QStringLiteral("\r\n请先结束当前的测试, 再下载CPLD\r\n"));
    return;
  }
  AppendConsole(QString::fromUtf8(ol::console::kCpldStarting));
  // Disabled until the completion callback re-enables it, so Ctrl+Enter and the button cannot
  // start a second download.
  cpldDownloadButton_->setEnabled(false);
  console_->setFocus();
}
