/*
 * A Qt page that writes a hardware serial number, and on M605 a manufacture date, to a terminal. A
 * three-step wizard driven by stepButton or Enter builds prefix_ from a category and a version;
 * Download then composes the serial from prefix_ and the scanned text and runs RunSerialDownload
 * on host_'s worker, while ViewUi posts the worker's texts back to the widgets. SerialEnded and
 * the date completion run after the worker and undo SetBusy. HandOver lets another page lend its
 * open port for one download, which SerialEnded or EndHandOver gives back.
 */
#include "serialno/SerialNoPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <memory>

#include "serial/PortDiscovery.h"
#include "serialno/SerialNumber.h"
#include "shell/PortComboUi.h"

using namespace ol::serialno;

namespace {

// Converts the UTF-8 kText constants to QString; QStringLiteral cannot take them because they are
// not literals here.
QString U(const char* text) { return QString::fromUtf8(text); }

const QString kStepSet = QStringLiteral("设置");
const QString kStepNext = QStringLiteral("下一步");
const QString kStepFinish = QStringLiteral("完成");
const QString kDownload = QStringLiteral("下载");
const QString kRetry = QStringLiteral("重试");
const QString kModify = QStringLiteral("修改");
const QString kConfirm = QStringLiteral("确定");

// Serial characters only (printable ASCII, no blank), raised to upper case as typed.
class SerialTextValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Upper-cases the text in place, so "ab1" becomes "AB1". Any character outside 0x21..0x7E,
  // including a blank, rejects the whole edit, so a typed space never reaches the field. Empty
  // text counts as Acceptable.
  State validate(QString& input, int&) const override {
    input = input.toUpper();
    for (QChar c : input)
      if (c.unicode() < 0x21 || c.unicode() > 0x7E) return Invalid;
    return Acceptable;
  }
};

// Arial, 22 pixels high, bold, of the Swiss (sans serif) family. The original also asked
// for 8-pixel-wide characters; Arial at 22 pixels averages about 10, hence the stretch.
QFont SerialFont() {
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(22);
  f.setBold(true);
  f.setStyleHint(QFont::SansSerif);
  f.setStretch(80);
  return f;
}

}  // namespace

// Queues the worker's texts to the page, in order.
class CSerialNoPage::ViewUi : public SerialNoView {
 public:
  // hadText says whether the operator typed new text; serial is the serial this job sends, or
  // empty for a date download.
  ViewUi(CSerialNoPage* page, bool hadText, std::string serial)
      : page_(page), hadText_(hadText), serial_(std::move(serial)) {}
  void SetStatus(const std::string& text) override {
    CSerialNoPage* p = page_;
    // Captures the page pointer and a copy of the text rather than this, so the posted call does
    // not depend on the ViewUi outliving it.
    page_->host_.Post([p, t = QString::fromStdString(text)] { p->status->setText(t); });
  }
  void SetDateStatus(const std::string& text) override {
    CSerialNoPage* p = page_;
    page_->host_.Post([p, t = QString::fromStdString(text)] { p->dateStatus->setText(t); });
  }
  void TransportOpen() override {
    CSerialNoPage* p = page_;
    // When the transport opens, the previous label takes lastSerial_, the current label is
    // replaced only for newly typed text, and lastSerial_ becomes this job's serial. Example:
    // lastSerial_ "A", job serial "B", so previous shows "A" and lastSerial_ becomes "B".
    page_->host_.Post([p, had = hadText_, s = serial_] {
      p->previousSerial->setText(QString::fromStdString(p->lastSerial_));
      if (had) p->currentSerial->setText(QString::fromStdString(s));
      p->lastSerial_ = s;
    });
  }

 private:
  CSerialNoPage* page_;
  bool hadText_;
  std::string serial_;
};

CSerialNoPage::CSerialNoPage(QWidget* parent) : QWidget(parent) {
  BuildControls();
  ol::FillPortList(*portList);
  // The port list is refreshed every kPortRefreshMs so devices plugged in later appear.
  portTimer_.setInterval(kPortRefreshMs);
  connect(&portTimer_, &QTimer::timeout, this, [this] { ol::RefreshPortList(*portList); });
  portTimer_.start();
  // Index 4 of the list built in BuildControls is "9600"; HandOver switches to index 0.
  baudList->setCurrentIndex(4);  // 9600
  dateField->setText(QString::fromStdString(ReadManuDate()));
}

CSerialNoPage::~CSerialNoPage() {
  // The timer is stopped first so no refresh of portList fires while host_ shuts down.
  portTimer_.stop();
  host_.Shutdown();
}

void CSerialNoPage::BuildControls() {
  auto* top = new QVBoxLayout(this);

  auto* previousGroup = new QGroupBox(QStringLiteral("上一个硬件序列号"), this);
  previousSerial = new QLabel(previousGroup);
  (new QVBoxLayout(previousGroup))->addWidget(previousSerial);
  auto* currentGroup = new QGroupBox(QStringLiteral("当前硬件序列号"), this);
  currentSerial = new QLabel(currentGroup);
  (new QVBoxLayout(currentGroup))->addWidget(currentSerial);

  input = new QLineEdit(this);
  input->setAlignment(Qt::AlignCenter);
  input->setValidator(new SerialTextValidator(input));
  input->setMaxLength(static_cast<int>(kMaxCategory));
  // The input stays disabled until the first wizard step enables it.
  input->setEnabled(false);
  status = new QLabel(U(kTextSetFirst), this);

  stepButton = new QPushButton(kStepSet, this);
  downloadButton = new QPushButton(kDownload, this);
  downloadButton->setEnabled(false);
  resetButton = new QPushButton(QStringLiteral("重置"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(stepButton);
  buttons->addWidget(downloadButton);
  buttons->addWidget(resetButton);

  auto* portGroup = new QGroupBox(QStringLiteral("串口设置"), this);
  portList = new CPortCombo(portGroup);
  baudList = new QComboBox(portGroup);
  baudList->addItems({"115200", "57600", "38400", "28800", "9600"});
  auto* portGrid = new QGridLayout(portGroup);
  portGrid->addWidget(new QLabel(QStringLiteral("端口号："), portGroup), 0, 0);
  portGrid->addWidget(portList, 0, 1);
  portGrid->addWidget(new QLabel(QStringLiteral("波特率："), portGroup), 1, 0);
  portGrid->addWidget(baudList, 1, 1);

  auto* productGroup = new QGroupBox(QStringLiteral("产品设置"), this);
  k420rBox = new QCheckBox(QStringLiteral("K420R"), productGroup);
  m605Box = new QCheckBox(QStringLiteral("M605"), productGroup);
  auto* productLayout = new QVBoxLayout(productGroup);
  productLayout->addWidget(k420rBox);
  productLayout->addWidget(m605Box);

  auto* dateGroup = new QGroupBox(QStringLiteral("生产日期设置"), this);
  dateField = new QLineEdit(dateGroup);
  // Digits only, and at most kDateLength of them; DateDownload also insists on exactly that
  // length.
  dateField->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), dateField));
  dateField->setMaxLength(static_cast<int>(kDateLength));
  dateField->setEnabled(false);
  dateModifyButton = new QPushButton(kModify, dateGroup);
  dateModifyButton->setEnabled(false);
  dateDownloadButton = new QPushButton(kDownload, dateGroup);
  dateDownloadButton->setEnabled(false);
  dateStatus = new QLabel(dateGroup);
  auto* dateGrid = new QGridLayout(dateGroup);
  dateGrid->addWidget(dateField, 0, 0);
  dateGrid->addWidget(dateModifyButton, 0, 1);
  dateGrid->addWidget(dateDownloadButton, 0, 2);
  dateGrid->addWidget(dateStatus, 1, 0, 1, 3);

  // One font for all five serial and status displays.
  const QFont font = SerialFont();
  for (QWidget* w : std::initializer_list<QWidget*>{status, input, dateField, previousSerial, currentSerial})
    w->setFont(font);

  top->addWidget(previousGroup);
  top->addWidget(currentGroup);
  top->addWidget(input);
  top->addWidget(status);
  top->addLayout(buttons);
  auto* settings = new QHBoxLayout;
  settings->addWidget(portGroup);
  settings->addWidget(productGroup);
  settings->addWidget(dateGroup);
  top->addLayout(settings);
  top->addStretch(1);

  connect(stepButton, &QPushButton::clicked, this, [this] { WizardStep(); });
  connect(downloadButton, &QPushButton::clicked, this, [this] { Download(); });
  connect(resetButton, &QPushButton::clicked, this, [this] { Reset(); });
  connect(k420rBox, &QCheckBox::clicked, this, [this] { ClickK420r(); });
  connect(m605Box, &QCheckBox::clicked, this, [this] { ClickM605(); });
  connect(dateModifyButton, &QPushButton::clicked, this, [this] { DateModify(); });
  connect(dateDownloadButton, &QPushButton::clicked, this, [this] { DateDownload(); });
}

void CSerialNoPage::WizardStep() {
  // Each wizard step is ignored while a download runs, as the input it reads then belongs to that
  // job.
  if (host_.Busy()) return;
  switch (step_) {
    case 0:
      status->setText(U(kTextEnterCategory));
      input->setMaxLength(static_cast<int>(kMaxCategory));
      stepButton->setText(kStepNext);
      input->setEnabled(true);
      input->clear();
      input->setFocus();
      step_ = 1;
      break;
    case 1:
      status->setText(U(kTextEnterVersion));
      input->setMaxLength(static_cast<int>(kMaxVersion));
      // The text is cut to kMaxCategory before CategoryPrefix turns it into the start of prefix_.
      prefix_ = CategoryPrefix(input->text().toStdString().substr(0, kMaxCategory));
      stepButton->setText(kStepFinish);
      currentSerial->setText(QString::fromStdString(prefix_));
      input->clear();
      input->setFocus();
      step_ = 2;
      break;
    case 2:
      status->setText(U(kTextScan));
      input->setMaxLength(static_cast<int>(kMaxBarcode));
      // The version's LengthPart is appended to the category prefix, and the result is shown as
      // the current serial so far.
      prefix_ += LengthPart(input->text().toStdString().substr(0, kMaxVersion));
      currentSerial->setText(QString::fromStdString(prefix_));
      input->clear();
      downloadButton->setEnabled(true);
      // From step 3 on, only Download or Enter (which calls Download) act, until Reset returns to
      // step 0.
      stepButton->setEnabled(false);
      step_ = 3;
      input->setFocus();
      break;
    default:
      break;
  }
}

void CSerialNoPage::Download() {
  if (host_.Busy()) return;
  const std::string text = input->text().toStdString().substr(0, kMaxBarcode);
  // An empty field only blocks the first download; once the button reads kRetry, empty text
  // resends the serial shown in currentSerial.
  if (downloadButton->text() == kDownload && text.empty()) {
    input->setFocus();
    return;
  }
  SerialJob job;
  job.portName = portList->currentText().toStdString();
  job.baudText = baudList->currentText().toStdString();
  job.k420r = k420rBox->isChecked();
  job.m605 = m605Box->isChecked();
  // The job uses the lent port only while a hand-over is active; otherwise it opens the port named
  // in portList.
  job.drivenPort = driven_ ? drivenPort_ : nullptr;
  job.serial = text.empty() ? currentSerial->text().toStdString() : ComposeSerial(prefix_, text);
  // Recorded at start, so SerialEnded can tell a hand-over that existed for this job from one
  // begun or ended meanwhile.
  const bool wasDriven = driven_;

  // hadText is false for a retry, so TransportOpen leaves the current label as it is.
  auto view = std::make_shared<ViewUi>(this, !text.empty(), job.serial);
  auto outcome = std::make_shared<SerialOutcome>();
  SetBusy(true);
  const bool started = host_.Start(
      [job, view, outcome](ol::StopToken stop) { *outcome = RunSerialDownload(job, *view, stop); },
      [this, outcome, serial = job.serial, wasDriven] { SerialEnded(*outcome, serial, wasDriven); });
  // When host_ refuses to start, the controls are restored at once, since the end callback will
  // not run.
  if (!started) SetBusy(false);
}

void CSerialNoPage::SerialEnded(const SerialOutcome& outcome, const std::string& serial, bool wasDriven) {
  SetBusy(false);
  // Only outcomes where the serial was actually exchanged clear the input; a failed send turns the
  // button into kRetry so that the next empty Download resends the same serial.
  const bool exchanged = outcome.kind == SerialOutcome::kDone || outcome.kind == SerialOutcome::kSendFailed;
  if (exchanged) {
    input->clear();
    input->setFocus();
    downloadButton->setText(outcome.ok() ? kDownload : kRetry);
  }
  if (outcome.ok() && !outcome.log.ok()) ShowMessage(U(kTextLogFailed), QMessageBox::Warning);
  // A refused K420R switch keeps the hand-over, so that the operator can retry on it.
  if (!wasDriven || !driven_ || outcome.kind == SerialOutcome::kK420rFailed) return;
  // The callbacks are moved out and the members cleared before any of them run, so a HandOver made
  // from inside ended() keeps its new callbacks.
  auto ended = std::move(drivenEnded_);
  auto console = std::move(drivenConsole_);
  driven_ = false;
  drivenPort_ = nullptr;
  drivenEnded_ = nullptr;
  drivenConsole_ = nullptr;
  // console receives "\r\n", the serial, then kTextDrivenDone, and only on success; ended always
  // gets the outcome.
  if (outcome.ok() && console) {
    console("\r\n");
    console(serial);
    console(kTextDrivenDone);
  }
  if (ended) ended(outcome.ok());
}

void CSerialNoPage::Reset() {
  // Ignored while busy, so the wizard state a running job depends on stays put.
  if (host_.Busy()) return;
  step_ = 0;
  prefix_.clear();
  lastSerial_.clear();
  stepButton->setText(kStepSet);
  stepButton->setEnabled(true);
  status->setText(U(kTextSetFirst));
  input->clear();
  input->setEnabled(false);
  downloadButton->setText(kDownload);
  downloadButton->setEnabled(false);
  previousSerial->clear();
  currentSerial->clear();
}

void CSerialNoPage::ClickK420r() {
  // K420R and M605 exclude each other; choosing K420R also locks the date field and its download.
  m605Box->setChecked(false);
  dateDownloadButton->setEnabled(false);
  dateField->setEnabled(false);
}

void CSerialNoPage::ClickM605() {
  k420rBox->setChecked(false);
  const bool on = m605Box->isChecked();
  // The date buttons follow the M605 box, so unticking it disables them again.
  dateDownloadButton->setEnabled(on);
  dateModifyButton->setEnabled(on);
}

void CSerialNoPage::DateModify() {
  // The button toggles: the first click unlocks the field and shows kConfirm, the second locks it
  // and saves.
  if (dateModifyButton->text() == kModify) {
    dateField->setEnabled(true);
    dateField->setFocus();
    dateModifyButton->setText(kConfirm);
    return;
  }
  dateField->setEnabled(false);
  dateModifyButton->setText(kModify);
  // The date is stored through WriteManuDate; a failure shows the Result's detail as a warning and
  // the field keeps the typed text.
  const ol::Result r = WriteManuDate(dateField->text().toStdString().substr(0, kDateLength));
  if (!r) ShowMessage(QString::fromStdString(r.detail), QMessageBox::Warning);
}

void CSerialNoPage::DateDownload() {
  if (host_.Busy()) return;
  const std::string date = dateField->text().toStdString();
  // Exactly kDateLength digits are required; a shorter date only sets the date status text.
  if (date.size() != kDateLength) {
    dateStatus->setText(U(kTextDateFormat));
    return;
  }
  // No serial goes with a date download; the worker gets the last sent serial through the copy of
  // lastSerial_ taken below.
  auto view = std::make_shared<ViewUi>(this, false, std::string());
  auto outcome = std::make_shared<DateOutcome>();
  SetBusy(true);
  const bool started = host_.Start(
      [date, last = lastSerial_, view, outcome](ol::StopToken stop) {
        *outcome = RunDateDownload(date, last, *view, stop);
      },
      [this, outcome] {
        SetBusy(false);
        input->setFocus();
        if (outcome->ok() && !outcome->log.ok()) ShowMessage(U(kTextLogFailed), QMessageBox::Warning);
      });
  if (!started) SetBusy(false);
}

void CSerialNoPage::SetBusy(bool busy) {
  if (busy) {
    // Calls must alternate true then false: a second true would snapshot the already disabled
    // controls, and false would then leave them disabled.
    stepWasEnabled_ = stepButton->isEnabled();
    downloadWasEnabled_ = downloadButton->isEnabled();
    dateModifyWasEnabled_ = dateModifyButton->isEnabled();
    dateDownloadWasEnabled_ = dateDownloadButton->isEnabled();
    inputWasEnabled_ = input->isEnabled();
  }
  stepButton->setEnabled(!busy && stepWasEnabled_);
  downloadButton->setEnabled(!busy && downloadWasEnabled_);
  dateModifyButton->setEnabled(!busy && dateModifyWasEnabled_);
  dateDownloadButton->setEnabled(!busy && dateDownloadWasEnabled_);
  input->setEnabled(!busy && inputWasEnabled_);
  // Reset and the product boxes have no snapshot; they simply follow the busy state.
  resetButton->setEnabled(!busy);
  k420rBox->setEnabled(!busy);
  m605Box->setEnabled(!busy);
}

bool CSerialNoPage::AskToStop() {
  // Nothing here asks: an exchange takes seconds at most and ends at its next wait.
  if (host_.Busy()) host_.RequestStop();
  return true;
}

void CSerialNoPage::HandOver(ol::Port& port, int portIndex, std::function<void(bool ok)> ended,
                             std::function<void(const std::string& text)> console) {
  portList->setCurrentIndex(portIndex);
  baudList->setCurrentIndex(0);  // 115200
  driven_ = true;
  // Only a pointer is kept; the port stays the caller's and is never closed here.
  drivenPort_ = &port;
  drivenEnded_ = std::move(ended);
  drivenConsole_ = std::move(console);
}

void CSerialNoPage::EndHandOver() {
  driven_ = false;
  drivenPort_ = nullptr;
  // ended is dropped without being called, as the caller asked for its port back.
  drivenEnded_ = nullptr;
  drivenConsole_ = nullptr;
  // A download still using the port ends at its next read once the owner stops it.
  if (host_.Busy()) host_.WaitIdle(kStopWaitMs);
}

void CSerialNoPage::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      // Enter advances the wizard until step 3 is reached, then starts the download.
      if (step_ != 3)
        WizardStep();
      else
        Download();
      return;
    case Qt::Key_Escape:
      event->accept();  // swallowed: Esc does not close anything here
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void CSerialNoPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Focus returns to the input whenever the page is shown, so a scanner's keystrokes land there.
  input->setFocus();
}

void CSerialNoPage::ShowMessage(const QString& text, QMessageBox::Icon icon) {
  // When a messageBox_ function is set it takes the message instead of the modal dialog.
  if (messageBox_) {
    messageBox_(text, icon);
    return;
  }
  QMessageBox box(icon, QString(), text, QMessageBox::Ok, this);
  box.exec();
}
