// The main window "生产工具 V2.20": a tab control holding the work pages that app/ hands
// it, an About box from the window's menu, and a close that asks every page first.
//
// The window knows its pages only as CWorkPage: it includes no subsystem header. Pages
// that drive other pages get those pages' driven interfaces from app/, never through
// this window.
//
// Closing (every way ends in done()): each page is asked in tab order (AskToStop); when
// one answers no the window stays. Then every page is stopped (StopNow) and the window
// waits for them, keeping the event loop turning, for at most CloseQuickWaitMs(). Pages
// still busy after that are waited for without holding up the UI thread: the pages are
// greyed, the window stays and repaints, and after CloseNoteMs() a note names the pages
// it waits for (also on standard error). The window closes as soon as every page is idle.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <chrono>
#include <string>
#include <vector>

#include "shell/PageTabCtrl.h"
#include "shell/WorkPage.h"

class QAction;
class QMenuBar;
class QMessageBox;

class CMainDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kCloseQuickWaitMs = 500;  // the close's wait inside done()
  static constexpr int kCloseNoteMs = 3000;      // then a note names the busy pages
  static constexpr int kClosePollMs = 20;

  // The pages in tab order; the window owns them from now on and destroys them in
  // reverse tab order before the tab control.
  explicit CMainDialog(std::vector<CPageSlot> pages, QWidget* parent = nullptr);
  ~CMainDialog() override;

  CPageTabCtrl& PageTab() { return pageTab; }
  int PageCount() const { return static_cast<int>(pages.size()); }
  CWorkPage* Page(int index) const;

  // The data folder the pages build History/ and TIMCard/ from (ends with '/').
  const std::string& AppDirectory() const { return appDirectory; }

  QAction* AboutAction() const { return aboutAction; }
  QMenuBar* MenuBar() const { return menuBar; }
  // Opens the About box modally.
  void ShowAbout();

  void done(int result) override;

  // A close was agreed and waits for busy pages.
  bool Closing() const { return closing; }
  // The note shown while the close waits (null before it is shown).
  QMessageBox* CloseNote() const { return closeNote; }
  // The waits of the close (tests shorten them).
  void SetCloseWaits(int quickWaitMs, int noteMs);
  int CloseQuickWaitMs() const { return quickWaitMs; }
  int CloseNoteMs() const { return noteMs; }

 protected:
  // Enter and Esc are not dialog keys in this window: they neither close it nor press a
  // default button.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void InitDialog();
  // Closes when every page is idle; otherwise keeps polling (and shows the note in time).
  void PollClose();
  QStringList BusyPages() const;

  std::string appDirectory;
  QMenuBar* menuBar = nullptr;
  QAction* aboutAction = nullptr;

  // The tab control comes first so that it outlives the pages, which become its children.
  CPageTabCtrl pageTab;
  std::vector<CPageSlot> pages;

  int quickWaitMs = kCloseQuickWaitMs;
  int noteMs = kCloseNoteMs;
  bool closing = false;
  int closeResult = 0;
  std::chrono::steady_clock::time_point closeStarted;
  QTimer closeTimer;
  QMessageBox* closeNote = nullptr;
};
