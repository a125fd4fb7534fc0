/*
 * Builds the core board test page and ties its controls, timers and keys to a CoreTestSession. The
 * session reports through the page's private CoreTestView side, and those calls may come from
 * other threads. Each is therefore posted through host_ to the UI thread, where widgets,
 * writeTimer_ and message boxes are touched. Operator actions call the session directly on the UI
 * thread, except the serial send, which runs on host_'s worker. Status part 0 shows save and
 * upload outcomes, part 1 the port state and part 2 the clock.
 */
#include "coretest/CoreTestPage.h"

#include "shell/PartStatusBar.h"

#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "platform/DataDir.h"
#include "serial/PortDiscovery.h"
#include "shell/PortComboUi.h"

namespace {

const char* const kBaudRates[] = {"115200", "57600", "38400", "28800", "9600"};

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString Utf8(const char* s) { return QString::fromUtf8(s); }

// The board's line ends as the log shows them.
QString LogText(const std::string& text) {
  QString t = Utf8(text);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

}  // namespace

CCoreTestPage::CCoreTestPage(QWidget* parent, ol::coretest::CoreTestSession::LocalClock clock) : QWidget(parent) {
  // host_ exists before the session, so any view call the session makes can already post through
  // it.
  host_ = new CRunHost(this);
  ol::coretest::CoreTestView& view = *this;  // the view is a private base
  session_ = std::make_unique<ol::coretest::CoreTestSession>(view, ol::HistoryDirectory(), std::move(clock));
  BuildUi();

  connect(&clockTimer_, &QTimer::timeout, this, &CCoreTestPage::OnClock);
  clockTimer_.start(kClockMs);
  writeTimer_.setSingleShot(true);
  connect(&writeTimer_, &QTimer::timeout, this, &CCoreTestPage::OnWriteTimer);

  ol::FillPortList(*portList_);
  baudList_->setCurrentIndex(0);
  ol::MakeDirs(ol::HistoryDirectory());
  SetStatus(1, Utf8(ol::coretest::kTextOpenPortFirst));
  // Called once here so the clock and the port check run before the first tick.
  OnClock();
}

CCoreTestPage::~CCoreTestPage() {
  // Timers stop first so no slot runs during teardown. Then the serial send is asked to stop and
  // waited for, up to 5 s, before the session it uses is closed.
  clockTimer_.stop();
  writeTimer_.stop();
  host_->RequestStop();
  host_->WaitIdle(kStopWaitMs);
  // Stops the monitor (no more posted calls), writes what is pending, closes the workbook.
  session_->Close();
}

void CCoreTestPage::BuildUi() {
  log_ = new QPlainTextEdit(this);
  log_->setReadOnly(true);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* portGroup = new QGroupBox(QStringLiteral("串口设置"), this);
  portList_ = new CPortCombo(portGroup);
  baudList_ = new QComboBox(portGroup);
  for (const char* b : kBaudRates) baudList_->addItem(QString::fromLatin1(b));
  openButton_ = new QPushButton(QStringLiteral("打开"), portGroup);
  openButton_->setDefault(true);
  closeButton_ = new QPushButton(QStringLiteral("关闭"), portGroup);
  clearButton_ = new QPushButton(QStringLiteral("清空"), portGroup);
  auto* portGrid = new QGridLayout(portGroup);
  portGrid->addWidget(new QLabel(QStringLiteral("端口号："), portGroup), 0, 0);
  portGrid->addWidget(portList_, 0, 1);
  portGrid->addWidget(new QLabel(QStringLiteral("波特率："), portGroup), 1, 0);
  portGrid->addWidget(baudList_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(openButton_);
  buttons->addWidget(closeButton_);
  buttons->addWidget(clearButton_);
  portGrid->addLayout(buttons, 2, 0, 1, 2);

  uploadList_ = new QComboBox(this);
  uploadList_->addItem(QStringLiteral("底层硬件故障 (蜂鸣器发出警报)"));
  uploadList_->addItem(QStringLiteral("严重硬件故障 (上电无任何反应)"));
  // The third choice is 55 blanks. With nothing selected, an upload passes index -1 and an empty
  // text for ManualUpload to judge.
  uploadList_->addItem(QString(55, QLatin1Char(' ')));
  uploadList_->setCurrentIndex(-1);
  serialEntry_ = new QLineEdit(this);
  serialEntry_->setMaxLength(static_cast<int>(ol::coretest::kSerialLength));
  // The filter sends Enter to OnEnter and swallows some keys.
  serialEntry_->installEventFilter(this);
  uploadButton_ = new QPushButton(QStringLiteral("手动上送"), this);

  auto* side = new QVBoxLayout;
  side->addWidget(portGroup);
  side->addWidget(new QLabel(QStringLiteral("手动选择上送信息:"), this));
  side->addWidget(uploadList_);
  side->addWidget(new QLabel(QStringLiteral("录入序列号:"), this));
  side->addWidget(serialEntry_);
  side->addWidget(uploadButton_);
  side->addStretch(1);

  auto* body = new QHBoxLayout;
  body->addWidget(log_, 1);
  body->addLayout(side);

  statusBar_ = MakePartStatusBar(this, kStatusEdges, statusParts_);

  auto* root = new QVBoxLayout(this);
  root->addLayout(body, 1);
  root->addWidget(statusBar_);

  connect(openButton_, &QPushButton::clicked, this, &CCoreTestPage::OnOpen);
  connect(closeButton_, &QPushButton::clicked, this, &CCoreTestPage::OnClose);
  connect(clearButton_, &QPushButton::clicked, this, &CCoreTestPage::OnClear);
  connect(uploadButton_, &QPushButton::clicked, this, &CCoreTestPage::OnManualUpload);
}

QString CCoreTestPage::StatusText(int part) const {
  // Only parts 0 to 2 exist; any other index reads as empty, and SetStatus ignores it.
  return part >= 0 && part < 3 ? statusParts_[part]->text() : QString();
}

void CCoreTestPage::SetStatus(int part, const QString& text) {
  if (part >= 0 && part < 3) statusParts_[part]->setText(text);
}

void CCoreTestPage::Message(const QString& text, const QString& caption, QMessageBox::Icon icon) {
  // With a handler set, no modal box is shown at all.
  if (messageBox_) {
    messageBox_(text, caption, icon);
    return;
  }
  QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
  box.exec();
}

void CCoreTestPage::AppendToLog(const QString& text) {
  QTextDocument* doc = log_->document();
  // The check comes before the insert, so one append can pass kLogLimit. At 131073 held
  // characters, the first 65536 are deleted.
  const int held = doc->characterCount() - 1;  // without the closing paragraph mark
  if (held > kLogLimit) {
    QTextCursor older(doc);
    older.setPosition(0);
    older.setPosition(held / 2, QTextCursor::KeepAnchor);
    older.removeSelectedText();
  }
  QTextCursor end(doc);
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  // Moving the view's cursor to the end scrolls the log to the new text.
  log_->moveCursor(QTextCursor::End);
}

// ---- View calls from the monitor thread or the send worker: queued to the UI thread.

void CCoreTestPage::AppendLog(const std::string& text) {
  // The text is converted on the caller's thread and captured by value, so the queued call holds
  // its own copy.
  host_->Post([this, t = LogText(text)] { AppendToLog(t); });
}

void CCoreTestPage::StartWriteTimer() {
  // A QTimer may only be started from its own thread, so the start is queued rather than done
  // here.
  host_->Post([this] { writeTimer_.start(kWriteDelayMs); });
}

void CCoreTestPage::ShowError(const std::string& text) {
  host_->Post([this, t = Utf8(text)] { Message(t, Utf8(ol::kTextErrorCaption), QMessageBox::Critical); });
}

// ---- Operator actions.

void CCoreTestPage::OnOpen() {
  // A press while the port is open does nothing. The baud rate is the list's text read as a
  // number.
  if (session_->IsOpen()) return;
  const QString port = portList_->currentText();
  const uint32_t baud = baudList_->currentText().toUInt();
  const auto outcome = session_->Open(port.toStdString(), baud);
  if (!outcome.portOk) {
    SetStatus(1, Utf8(ol::coretest::kTextPortBusy));
    // On a port failure the lists stay enabled, so another port or rate can be chosen.
    if (!outcome.portError.detail.empty()) AppendToLog(QStringLiteral("\n") + Utf8(outcome.portError.detail) + "\n");
    return;
  }
  portList_->setEnabled(false);
  baudList_->setEnabled(false);
  serialEntry_->setFocus();
  // A workbook that could not be opened only warns; the port stays open and the board is still
  // watched and logged.
  if (!outcome.workbookOk) {
    Message(Utf8(ol::coretest::kTextNoWorkbook), QString(), QMessageBox::Warning);
    if (!outcome.workbookError.detail.empty())
      AppendToLog(QStringLiteral("\n") + Utf8(outcome.workbookError.detail) + "\n");
  }
  // Part 1 says opened only when the monitor started; otherwise it keeps its earlier text.
  if (outcome.monitorOk) SetStatus(1, Utf8(ol::coretest::kTextPortOpened));
}

void CCoreTestPage::ClosePort(bool portLost) {
  if (!session_->IsOpen()) return;
  // A running serial send is stopped and waited for before the session closes the port under it.
  if (host_->Busy()) {
    host_->RequestStop();
    host_->WaitIdle(kStopWaitMs);
  }
  // The timer is stopped so it cannot fire against a closed session.
  writeTimer_.stop();
  const ol::Result r = session_->Close();
  if (!r.ok()) ShowSaveResult(r);
  SetStatus(1, portLost ? PortLostText() : Utf8(ol::coretest::kTextPortClosed));
  portList_->setEnabled(true);
  baudList_->setEnabled(true);
}

void CCoreTestPage::OnClose() { ClosePort(false); }

void CCoreTestPage::OnClear() {
  log_->clear();
  serialEntry_->clear();
  uploadList_->setCurrentIndex(-1);
}

void CCoreTestPage::OnManualUpload() {
  const int choice = uploadList_->currentIndex();
  const std::string text = choice >= 0 ? uploadList_->itemText(choice).toStdString() : std::string();
  ol::Result written;
  const std::string refusal = session_->ManualUpload(choice, text, serialEntry_->text().toStdString(), &written);
  // A refusal keeps the entry and the choice for correction; only an accepted upload clears them.
  if (!refusal.empty()) {
    Message(Utf8(refusal), QString(), QMessageBox::Information);
    return;
  }
  serialEntry_->clear();
  uploadList_->setCurrentIndex(-1);
  if (written.ok())
    SetStatus(0, Utf8(ol::coretest::kTextUploadDone));
  else
    ShowSaveResult(written);
}

void CCoreTestPage::OnEnter() {
  // Enter is ignored while a send runs or while the session is not waiting for a serial.
  if (host_->Busy() || !session_->SerialEntryOpen()) return;
  const std::string entry = serialEntry_->text().toStdString();
  // The flag is shared by the worker and the completion callable. The entry is cleared only after
  // a successful send, so a failed one can be retried with the same text.
  auto ok = std::make_shared<bool>(false);
  host_->Start([this, entry, ok](ol::StopToken stop) { *ok = session_->SendSerial(entry, stop); },
               [this, ok] {
                 if (*ok) serialEntry_->clear();
               });
}

void CCoreTestPage::OnClock() {
  const QDateTime now = QDateTime::currentDateTime();
  SetStatus(2, QStringLiteral("当前时间: ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
  // A port that went away (USB pulled) ends the monitor by itself: close our side and say so.
  if (session_->IsOpen() && session_->MonitorLost() && !host_->Busy()) {
    // This is reached only with no send running, so ClosePort below need not wait for the worker.
    // A loss seen during a send is handled on a later tick.
    AppendToLog(QStringLiteral("\n") + PortLostText() + "\n");
    ClosePort(true);
  }
}

void CCoreTestPage::OnWriteTimer() {
  writeTimer_.stop();
  // A failed write shows in status part 0, with its detail in the log.
  const ol::Result r = session_->WritePending();
  if (!r.ok()) ShowSaveResult(r);
}

void CCoreTestPage::ShowSaveResult(const ol::Result& r) {
  SetStatus(0, Utf8(ol::coretest::kTextSaveFailed));
  if (!r.detail.empty()) AppendToLog(QStringLiteral("\n") + Utf8(r.detail) + "\n");
}

// ---- Keyboard.

bool CCoreTestPage::eventFilter(QObject* watched, QEvent* event) {
  // Only key presses in the serial entry are filtered; everything else goes to QWidget's handler.
  if (watched == serialEntry_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // Returning true consumes the key, so the entry never receives it.
      OnEnter();
      return true;
    }
    if (key->key() == Qt::Key_Escape) return true;
    // Keys typed with Shift, and ';', '/' and '\' (with their shifted signs), never reach the entry.
    if (key->modifiers() & Qt::ShiftModifier) return true;
    switch (key->key()) {
      case Qt::Key_Semicolon:
      case Qt::Key_Colon:
      case Qt::Key_Slash:
      case Qt::Key_Question:
      case Qt::Key_Backslash:
      case Qt::Key_Bar:
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CCoreTestPage::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape anywhere on the page do nothing (they must not reach the window).
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// Only asks the worker to stop; WaitIdle is the call that waits.
void CCoreTestPage::StopNow() { host_->RequestStop(); }

bool CCoreTestPage::WaitIdle(int timeoutMs) { return host_->WaitIdle(timeoutMs); }
