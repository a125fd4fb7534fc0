// The confirm dialog for an EEPROM image (".C02"/".C64"): before the image is sent to
// terminal after terminal, the operator checks its description block (module name,
// type name, description, driver index, hardware version) and its checksum.
//
// The dialog's title is the file's path. The file is read whole into a 64 KiB buffer
// pre-filled with 0xFF, so fields past the end of a short file read as 0xFF; a file
// over 64 KiB is refused by Load() and the dialog is then not shown.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <vector>

class QLineEdit;
class QPushButton;

class CFileConfirmDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kBufferSize = 64 * 1024;

  explicit CFileConfirmDlg(const QString& path, QWidget* parent = nullptr);

  // Reads the file and fills the fields. False, with the message box text, caption
  // ("错误") in error/caption, when the file cannot be read or is over 64 KiB; the
  // fields are then left empty and the dialog must not be shown.
  bool Load(QString* error = nullptr, QString* caption = nullptr);

  QString Path() const { return path; }
  QString ModuleName() const;
  QString TypeName() const;
  QString Description() const;
  QString DriverIndex() const;
  QString HardwareVersion() const;
  QString ChecksumText() const;
  QString Note() const;

  QPushButton* ConfirmButton() const { return confirmButton; }
  QPushButton* CancelButton() const { return cancelButton; }
  // The file's bytes as read (its real length, at most 64 KiB).
  const std::vector<uint8_t>& FileBytes() const { return fileBytes; }

 private:
  QString path;
  std::vector<uint8_t> fileBytes;
  QLineEdit* moduleNameEdit = nullptr;
  QLineEdit* typeNameEdit = nullptr;
  QLineEdit* descriptionEdit = nullptr;
  QLineEdit* driverIndexEdit = nullptr;
  QLineEdit* hardwareVersionEdit = nullptr;
  QLineEdit* checksumEdit = nullptr;
  QPushButton* confirmButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QString note;
};
