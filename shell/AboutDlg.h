// The About box: the application icon, the program's name and version, and OK.
#pragma once

#include <QDialog>

class QPushButton;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  QPushButton* OkButton() const { return okButton; }

 private:
  QPushButton* okButton = nullptr;
};
