/*
 * Shows the TIM card file table read from the INI and lets the operator give each row a file,
 * either by browsing or by importing a folder. It also runs the send and get transfers on a worker
 * through host_. Worker reports reach the widgets through ViewUi, which posts each call to the UI
 * thread with host_.Post. While a transfer runs, SetRunning leaves only the active button enabled
 * and relabels it as a stop button, so a second click on a busy host only requests a stop. Dialogs
 * use the handlers set by tests when present, otherwise the Qt dialogs. BuildUi must run before
 * anything touches table_ or status_.
 */
#include "timcard/TimCardPage.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "serial/PortDiscovery.h"
#include "shell/PortComboUi.h"
#include "timcard/TimTransfer.h"

namespace tim = ol::tim;

namespace {

// Only columns 0 to 2 hold items; kColChoose holds a cell widget (the row's button), so item() is
// never read for it.
constexpr int kColFid = 0, kColName = 1, kColPath = 2, kColChoose = 3;
// ClearPaths empties at most this many rows, the same limit as kMaxFiles.
constexpr int kClearedRows = 32;

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const char* s) { return QString::fromUtf8(s); }

// Appends a '/' only when one is missing, so "C:/a" becomes "C:/a/" and an empty text stays empty.
QString WithSlash(QString s) {
  if (!s.isEmpty() && !s.endsWith('/')) s += '/';
  return s;
}

}  // namespace

// The workers' reports, queued to the UI thread in order.
class CTimCardPage::ViewUi : public tim::TimView {
 public:
  explicit ViewUi(CTimCardPage& page) : page_(page) {}
  // Each lambda holds its own QString copy, so the worker's reference argument need not outlive
  // the posted call.
  void Status(const std::string& text) override {
    page_.host_.Post([p = &page_, t = Q(text)] { p->SetStatus(t); });
  }
  void ClearPaths() override {
    page_.host_.Post([p = &page_] { p->ClearPaths(); });
  }
  // The worker counts rows in size_t; SetPath ignores a row outside the table.
  void SetRowPath(size_t row, const std::string& path) override {
    page_.host_.Post([p = &page_, row, t = Q(path)] { p->SetPath(static_cast<int>(row), t); });
  }
  void AppendRow(const std::string& fid) override {
    // Rows the worker appends get an empty description because the terminal sends only the FID.
    page_.host_.Post([p = &page_, fid] { p->AddRow(fid, ""); });
  }

 private:
  CTimCardPage& page_;
};

// host_ and view_ are built in the member order of the header, before BuildUi, because ViewUi only
// stores the page reference.
CTimCardPage::CTimCardPage(QWidget* parent) : QWidget(parent), host_(this), view_(std::make_unique<ViewUi>(*this)) {
  BuildUi();
  // lastFolder_ starts at the TIMCard folder, which TimFolder returns with a trailing '/'.
  folder_ = tim::TimFolder();
  iniPath_ = tim::IniPath();
  lastFolder_ = Q(folder_);
  const ol::Result ini = tim::EnsureIni(iniPath_);
  if (!ini) {
    // Without its table the page cannot work: the table stays empty, no ports are listed.
    SetStatus(Q("无法创建") + Q(iniPath_) + ": " + Q(ini.detail));
    return;
  }
  LoadTable();
  ol::FillPortList(*portList_);
  SetStatus(Q(tim::kTextSelectPort));
}

// Asks the worker to stop and waits a bounded time, because the worker uses port_ and *view_,
// which go away with the page.
CTimCardPage::~CTimCardPage() {
  host_.RequestStop();
  host_.WaitIdle(CRunHost::kDestroyWaitMs);
}

void CTimCardPage::BuildUi() {
  table_ = new QTableWidget(0, 4, this);
  table_->setHorizontalHeaderLabels({Q("文件代号"), Q("文件描述"), Q("文件路径"), Q("选取")});
  table_->horizontalHeader()->setSectionResizeMode(kColPath, QHeaderView::Stretch);
  table_->setColumnWidth(kColName, 160);
  // Cells change only through AddRow and SetPath, so a path always comes from browsing, import or
  // a transfer.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);

  importButton_ = new QPushButton(Q("文件夹导入..."), this);
  status_ = new QLineEdit(this);
  status_->setReadOnly(true);
  portList_ = new CPortCombo(this);
  sendButton_ = new QPushButton(Q("下传TIM信息"), this);
  getButton_ = new QPushButton(Q("获取TIM信息"), this);
  // Together with keyPressEvent, this keeps Enter from pressing any of these buttons.
  for (QPushButton* b : {importButton_, sendButton_, getButton_}) b->setAutoDefault(false);

  auto* bottom = new QGridLayout;
  bottom->addWidget(new QLabel(Q("状态信息"), this), 0, 0);
  bottom->addWidget(status_, 0, 1, 1, 3);
  bottom->addWidget(new QLabel(Q("串口选择："), this), 1, 0);
  bottom->addWidget(portList_, 1, 1);
  bottom->addWidget(sendButton_, 1, 2);
  bottom->addWidget(getButton_, 1, 3);
  auto* top = new QHBoxLayout;
  top->addStretch(1);
  top->addWidget(importButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);

  connect(importButton_, &QPushButton::clicked, this, [this] { ImportFolder(); });
  connect(sendButton_, &QPushButton::clicked, this, [this] { OnSend(); });
  connect(getButton_, &QPushButton::clicked, this, [this] { OnGet(); });
}

// num_ counts only the INI rows; rows a get appends later lie past it, so BrowseRow ignores them
// and ImportFolder does not fill them.
void CTimCardPage::LoadTable() {
  const auto rows = tim::LoadTable(iniPath_);
  num_ = static_cast<int>(rows.size());
  for (const auto& r : rows) AddRow(r.fid, r.name);
}

// Every row gets an item in each text column, so SetPath and Rows can call item() without a null
// check.
void CTimCardPage::AddRow(const std::string& fid, const std::string& name) {
  const int row = table_->rowCount();
  table_->insertRow(row);
  table_->setItem(row, kColFid, new QTableWidgetItem(Q(fid)));
  table_->setItem(row, kColName, new QTableWidgetItem(Q(name)));
  table_->setItem(row, kColPath, new QTableWidgetItem(QString()));
  auto* browse = new QPushButton(Q("浏览..."), table_);
  browse->setAutoDefault(false);
  connect(browse, &QPushButton::clicked, this, [this, browse] {
    // The row of the button as it stands now.
    for (int r = 0; r < table_->rowCount(); ++r)
      if (table_->cellWidget(r, kColChoose) == browse) BrowseRow(r);
  });
  table_->setCellWidget(row, kColChoose, browse);
}

// Rows posted by the worker are bounds-checked here because the table and the worker's copy of the
// rows can differ in length.
void CTimCardPage::SetPath(int row, const QString& path) {
  if (row < 0 || row >= table_->rowCount()) return;
  table_->item(row, kColPath)->setText(path);
}

void CTimCardPage::ClearPaths() {
  for (int r = 0; r < kClearedRows && r < table_->rowCount(); ++r) SetPath(r, QString());
}

void CTimCardPage::SetStatus(const QString& text) { status_->setText(text); }
QString CTimCardPage::StatusText() const { return status_->text(); }

// Reads every row, including rows appended by a get, in table order; the row index equals the
// vector index.
std::vector<tim::TimRow> CTimCardPage::Rows() const {
  std::vector<tim::TimRow> rows;
  for (int r = 0; r < table_->rowCount(); ++r) {
    tim::TimRow row;
    row.fid = table_->item(r, kColFid)->text().toStdString();
    row.name = table_->item(r, kColName)->text().toStdString();
    row.path = table_->item(r, kColPath)->text().toStdString();
    rows.push_back(std::move(row));
  }
  return rows;
}

// A handler set by a test answers in place of the dialog; otherwise the caption falls back to
// "Orchardline" when the application has no display name.
QMessageBox::StandardButton CTimCardPage::MessageBox(const QString& text, QMessageBox::Icon icon,
                                                     QMessageBox::StandardButtons buttons) {
  if (messageBox_) return messageBox_(text, icon, buttons);
  const QString caption = QGuiApplication::applicationDisplayName().isEmpty()
                              ? QStringLiteral("Orchardline")
                              : QGuiApplication::applicationDisplayName();
  QMessageBox box(icon, caption, text, buttons, this);
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(Q("确定"));
  if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(Q("取消"));
  // exec returns the value of the standard button that was clicked.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// A non-"txt" file goes straight into the path column. A "txt" file is converted, after the
// operator confirms, to <folder_><FID>.bin, and the row then points at that file. For example, FID
// "EF16" gives folder_ + "EF16.bin".
void CTimCardPage::BrowseRow(int row) {
  if (row < 0 || row >= num_ || host_.Busy()) return;
  const QString filter = Q("Files(*.txt *.bin);;All Files(*.*)");
  QString path = chooseFile_ ? chooseFile_(filter) : QFileDialog::getOpenFileName(this, QString(), QString(), filter);
  if (path.isEmpty()) return;
  const std::string file = path.toStdString();
  if (!tim::IsHexTextFile(file)) {
    SetPath(row, path);
    return;
  }
  const std::string fid = table_->item(row, kColFid)->text().toStdString();
  const QString target = Q(tim::DataFilePath(folder_, fid));
  // Cancel, or closing the box, leaves the row's path unchanged.
  if (MessageBox(Q("该文件需要被转换，才能使用！\r\n转换后文件保存为:\r\n") + target, QMessageBox::Warning,
                 QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
    return;
  const ol::Result r = tim::ConvertHexTextFile(file, target.toStdString());
  if (!r) {
    // The path stays as it was when the conversion fails.
    MessageBox(Q("创建文件失败!") + "\r\n" + Q(r.detail), QMessageBox::Warning);
    return;
  }
  SetPath(row, target);
}

void CTimCardPage::ImportFolder() {
  if (host_.Busy()) return;
  QString start = lastFolder_;
  // The trailing '/' is removed for the dialog's start folder, but a bare "/" is kept (size > 1).
  if (start.endsWith('/') && start.size() > 1) start.chop(1);
  const QString title = Q("请选择文件目录:");
  const QString chosen = chooseFolder_ ? chooseFolder_(title, start)
                                       : QFileDialog::getExistingDirectory(this, title, start);
  if (chosen.isEmpty()) return;
  lastFolder_ = WithSlash(chosen);
  // Clearing first means a row whose .bin is absent ends empty instead of keeping an older path.
  ClearPaths();
  auto rows = Rows();
  // Only the first num_ rows, the INI rows, are matched against the folder.
  rows.resize(std::min<size_t>(rows.size(), static_cast<size_t>(num_)));
  const auto paths = tim::ImportFolder(rows, lastFolder_.toStdString());
  // The paths list has one entry per row, in row order; empty entries mean no file, and those rows
  // stay cleared.
  for (size_t i = 0; i < paths.size(); ++i)
    if (!paths[i].empty()) SetPath(static_cast<int>(i), Q(paths[i]));
}

// After the baud rate is set, IsOpen is checked again; either failure shows the same message and
// leaves no transfer started.
bool CTimCardPage::OpenPort() {
  const QString name = portList_->currentText();
  if (name.isEmpty() || !port_.Open(name.toStdString())) {
    MessageBox(Q(tim::kTextOpenFailed), QMessageBox::NoIcon);
    return false;
  }
  port_.Configure(tim::kTimBaud);
  if (!port_.IsOpen()) {
    MessageBox(Q(tim::kTextOpenFailed), QMessageBox::NoIcon);
    return false;
  }
  return true;
}

// For example, SetRunning(true, false) relabels send as "停止下传" and keeps it enabled, disables get
// and locks the port list, table and import; (false, false) restores everything.
void CTimCardPage::SetRunning(bool sending, bool getting) {
  const bool idle = !sending && !getting;
  sendButton_->setText(sending ? Q("停止下传") : Q("下传TIM信息"));
  getButton_->setText(getting ? Q("停止获取") : Q("获取TIM信息"));
  sendButton_->setEnabled(!getting);
  getButton_->setEnabled(!sending);
  portList_->setEnabled(idle);
  table_->setEnabled(idle);
  importButton_->setEnabled(idle);
}

void CTimCardPage::OnSend() {
  if (host_.Busy()) {
    host_.RequestStop();  // the worker notices at its next check (its reads wake at once)
    return;
  }
  // The rows are copied into the worker's lambda, so the worker never reads the widgets.
  const auto rows = Rows();
  // The rows are checked before the port is opened, so a bad path never opens the port.
  const tim::SendCheck check = tim::CheckSendRows(rows);
  if (!check.ok()) {
    // Path faults are shown as critical; "no files" is shown with no icon.
    MessageBox(Q(check.text), check.pathFault ? QMessageBox::Critical : QMessageBox::NoIcon);
    return;
  }
  if (!OpenPort()) return;
  SetRunning(true, false);
  // The second callable restores the idle buttons when the worker ends.
  host_.Start([this, rows](ol::StopToken stop) { tim::RunTimSend(port_, rows, *view_, stop); },
              [this] { SetRunning(false, false); });
}

void CTimCardPage::OnGet() {
  if (host_.Busy()) {
    host_.RequestStop();
    return;
  }
  if (!OpenPort()) return;
  SetRunning(false, true);
  host_.Start(
      [this, rows = Rows()](ol::StopToken stop) mutable { tim::RunTimGet(port_, rows, folder_, *view_, stop); },
      [this] { SetRunning(false, false); });
}

bool CTimCardPage::AskToStop() {
  // A transfer is stopped without a question: it ends with "用户取消退出！".
  host_.RequestStop();
  // Always true: the page never refuses to stop.
  return true;
}

void CTimCardPage::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();  // swallowed: the page never closes or triggers a button on them
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}
