/*
 * Shows a modal dialog of read-only fields that describe an EEPROM file so the operator can
 * confirm it. Load reads the whole file into fileBytes, refusing non-regular, unreadable or
 * oversized files. On success it fills the fields from ReadEepromInfo, with GBK text converted to
 * UTF-8, and from the checksum text. The accessors read the fields back, so they show the last
 * successful Load, because a failed Load clears only fileBytes. Confirm accepts the dialog and
 * Cancel rejects it.
 */
#include "download/FileConfirmDlg.h"

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "download/TerminalFiles.h"
#include "platform/Gbk.h"

namespace {

QLineEdit* ReadOnlyEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  edit->setMinimumWidth(260);
  return edit;
}

// The EEPROM strings are GBK bytes; they go through UTF-8 to reach QString.
QString FromGbk(const std::string& bytes) { return QString::fromStdString(ol::GbkToUtf8(bytes)); }

}  // namespace

CFileConfirmDlg::CFileConfirmDlg(const QString& path, QWidget* parent)
    : QDialog(parent), path(path), note(QStringLiteral("请核对信息，选择确认后，只能下载当前文件。")) {
  setWindowTitle(path);
  setModal(true);

  moduleNameEdit = ReadOnlyEdit(this);
  typeNameEdit = ReadOnlyEdit(this);
  descriptionEdit = ReadOnlyEdit(this);
  driverIndexEdit = ReadOnlyEdit(this);
  hardwareVersionEdit = ReadOnlyEdit(this);
  checksumEdit = ReadOnlyEdit(this);

  auto* grid = new QGridLayout;
  const struct {
    const char* label;
    QLineEdit* edit;
  } rows[] = {
      {"模块名称：", moduleNameEdit},  {"类型名称：", typeNameEdit},         {"模块描述：", descriptionEdit},
      {"驱动索引：", driverIndexEdit}, {"硬件版本：", hardwareVersionEdit}, {"校 验 和：", checksumEdit},
  };
  // Each pair becomes one grid row: the label, right-aligned in column 0 and tied to its edit as
  // buddy, and the edit in column 1, in the order listed.
  int row = 0;
  for (const auto& r : rows) {
    auto* label = new QLabel(QString::fromUtf8(r.label), this);
    label->setBuddy(r.edit);
    grid->addWidget(label, row, 0, Qt::AlignRight);
    grid->addWidget(r.edit, row, 1);
    ++row;
  }

  auto* noteLabel = new QLabel(note, this);
  noteLabel->setObjectName(QStringLiteral("confirmNote"));
  QFont noteFont = noteLabel->font();
  noteFont.setBold(true);
  noteLabel->setFont(noteFont);
  noteLabel->setStyleSheet(QStringLiteral("color: #b00000;"));

  confirmButton = new QPushButton(QStringLiteral("确认"), this);
  cancelButton = new QPushButton(QStringLiteral("取消"), this);
  // As the default button, Confirm is what Enter triggers.
  confirmButton->setDefault(true);
  connect(confirmButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(confirmButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addSpacing(6);
  layout->addWidget(noteLabel);
  layout->addSpacing(6);
  layout->addLayout(buttons);
}

bool CFileConfirmDlg::Load(QString* error, QString* caption) {
  fileBytes.clear();
  const QString errorCaption = QStringLiteral("错误");
  // The failure text uses the path in the file system's 8-bit encoding. It is shown for every
  // failure except an oversized file that CheckEepromFileSize has a refusal text for.
  const QString readFailed = QString::fromStdString(ol::ReadFileFailedText(QFile::encodeName(path).toStdString()));
  auto fail = [&](const QString& text) {
    // Clearing here means a failed Load never leaves bytes from an earlier one. error and caption
    // may be null.
    fileBytes.clear();
    if (error) *error = text;
    if (caption) *caption = errorCaption;
    return false;
  };

  QFile file(path);
  const QFileInfo info(path);
  if (!info.isFile() || !file.open(QIODevice::ReadOnly)) return fail(readFailed);
  // The size is checked before anything is read: the buffer holds 64 KiB.
  const auto length = static_cast<uint64_t>(file.size());
  if (length > ol::kMaxConfirmFileSize) {
    // An oversized file gets the EEPROM size refusal when CheckEepromFileSize returns one, and
    // otherwise the plain read-failure text.
    const auto refusal = ol::CheckEepromFileSize(path.toStdString(), length);
    return fail(refusal ? QString::fromStdString(refusal->text) : readFailed);
  }

  // The buffer starts as 0xFF: bytes past the end of a short file read as 0xFF.
  std::vector<uint8_t> buffer(kBufferSize, 0xFF);
  const qint64 got = file.read(reinterpret_cast<char*>(buffer.data()), kBufferSize);
  // A read error, or a count that differs from the size checked above, fails the Load. For a
  // 100-byte file, got is 100 and fileBytes keeps just those 100 bytes.
  if (got < 0 || static_cast<uint64_t>(got) != length) return fail(readFailed);
  fileBytes.assign(buffer.begin(), buffer.begin() + got);

  const ol::EepromInfo eeprom = ol::ReadEepromInfo(fileBytes);
  moduleNameEdit->setText(FromGbk(eeprom.moduleName));
  typeNameEdit->setText(FromGbk(eeprom.typeName));
  descriptionEdit->setText(FromGbk(eeprom.description));
  driverIndexEdit->setText(FromGbk(eeprom.driverIndex));
  hardwareVersionEdit->setText(FromGbk(eeprom.hardwareVersion));
  checksumEdit->setText(QString::fromStdString(ol::EepromChecksumText(fileBytes)));
  return true;
}

// These return the edits' current text, that is, the converted values from the last successful
// Load.
QString CFileConfirmDlg::ModuleName() const { return moduleNameEdit->text(); }
QString CFileConfirmDlg::TypeName() const { return typeNameEdit->text(); }
QString CFileConfirmDlg::Description() const { return descriptionEdit->text(); }
QString CFileConfirmDlg::DriverIndex() const { return driverIndexEdit->text(); }
QString CFileConfirmDlg::HardwareVersion() const { return hardwareVersionEdit->text(); }
QString CFileConfirmDlg::ChecksumText() const { return checksumEdit->text(); }
QString CFileConfirmDlg::Note() const { return note; }
