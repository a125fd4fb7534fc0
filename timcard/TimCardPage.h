// The "TIM卡管理" page: the TIM card file table, folder import, the port list, and the
// send and get transfers on a worker (timcard/TimTransfer.h) over the page's own port.
//
// Dialogs go through handlers that tests replace: message boxes, the file-open dialog of
// a row's "浏览..." button and the folder browser of "文件夹导入...".
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/OverlappedComm.h"
#include "shell/RunHost.h"
#include "shell/WorkPage.h"
#include "timcard/TimFiles.h"

class CPortCombo;
class QLineEdit;
class QPushButton;
class QTableWidget;

class CTimCardPage : public QWidget, public CWorkPage {
  Q_OBJECT

 public:
  using MessageBoxHandler = std::function<QMessageBox::StandardButton(
      const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)>;
  // Returns the chosen path, or an empty text when cancelled.
  using FileChooser = std::function<QString(const QString& filter)>;
  using FolderChooser = std::function<QString(const QString& title, const QString& startFolder)>;

  explicit CTimCardPage(QWidget* parent = nullptr);
  ~CTimCardPage() override;

  QString PageTitle() const override { return QStringLiteral("TIM卡管理"); }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override;
  void StopNow() override { host_.RequestStop(); }
  bool WaitIdle(int timeoutMs) override { return host_.WaitIdle(timeoutMs); }

  void SetMessageBoxHandler(MessageBoxHandler h) { messageBox_ = std::move(h); }
  void SetFileChooser(FileChooser h) { chooseFile_ = std::move(h); }
  void SetFolderChooser(FolderChooser h) { chooseFolder_ = std::move(h); }

  // For tests and the main window.
  QTableWidget* Table() const { return table_; }
  QPushButton* SendButton() const { return sendButton_; }
  QPushButton* GetButton() const { return getButton_; }
  QPushButton* ImportButton() const { return importButton_; }
  CPortCombo* PortList() const { return portList_; }
  QString StatusText() const;
  bool Busy() const { return host_.Busy(); }
  // The table as the workers see it (FID, description, path per row).
  std::vector<ol::tim::TimRow> Rows() const;
  // The row's "浏览..." button (row from 0).
  void BrowseRow(int row);
  void ImportFolder();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class ViewUi;
  void BuildUi();
  void LoadTable();
  void AddRow(const std::string& fid, const std::string& name);
  void SetPath(int row, const QString& path);
  void ClearPaths();
  void SetStatus(const QString& text);
  void OnSend();
  void OnGet();
  bool OpenPort();
  void SetRunning(bool sending, bool getting);
  QMessageBox::StandardButton MessageBox(const QString& text, QMessageBox::Icon icon,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);

  CRunHost host_;
  ol::OverlappedComm port_;
  std::unique_ptr<ViewUi> view_;
  QTableWidget* table_ = nullptr;
  QPushButton* importButton_ = nullptr;
  QLineEdit* status_ = nullptr;
  CPortCombo* portList_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QPushButton* getButton_ = nullptr;
  std::string folder_;      // the TIMCard folder
  std::string iniPath_;
  QString lastFolder_;      // folder of the last import, with a trailing '/'
  int num_ = 0;             // rows loaded from the INI ("Num", at most 32)
  MessageBoxHandler messageBox_;
  FileChooser chooseFile_;
  FolderChooser chooseFolder_;
};
