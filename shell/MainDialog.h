// The main window "生产工具 V2.20": a tab control holding the six work pages, an About
// box from the window's menu, and a close that first asks the download page whether a
// running download may be abandoned.
//
// Pages reach their siblings through this window: CMainDialog::FromPage(page) finds it
// from any page (the page's parent is the tab control, whose parent is this window), and
// the page accessors below return the members.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "download/DownloadPage.h"
#include "shell/PageTabCtrl.h"
#include "shell/PlaceholderPage.h"

class QAction;
class QMenuBar;

class CMainDialog : public QDialog {
  Q_OBJECT

 public:
  // Tab indexes, in registration order; pages select each other by these.
  enum PageIndex {
    kDownloadPage = 0,
    kCoreTestPage = 1,
    kBootLoaderPage = 2,
    kSerialNoPage = 3,
    kTimCardPage = 4,
    kOtherPage = 5,
    kPageCount = 6,
  };

  explicit CMainDialog(QWidget* parent = nullptr);
  ~CMainDialog() override;

  static QString PageTitle(int index);
  // The main window that holds page (or any widget inside it); null when there is none.
  static CMainDialog* FromPage(const QWidget* page);

  CPageTabCtrl& PageTab() { return pageTab; }
  CDownloadPage& DownloadPage() { return downloadPage; }
  CPlaceholderPage& CoreTestPage() { return coreTestPage; }
  CPlaceholderPage& BootLoaderPage() { return bootLoaderPage; }
  CPlaceholderPage& SerialNoPage() { return serialNoPage; }
  CPlaceholderPage& TimCardPage() { return timCardPage; }
  CPlaceholderPage& OtherPage() { return otherPage; }

  // The data folder the pages build History/ and TIMCard/ from (ends with '/').
  const std::string& AppDirectory() const { return appDirectory; }

  QAction* AboutAction() const { return aboutAction; }
  QMenuBar* MenuBar() const { return menuBar; }
  // Opens the About box modally.
  void ShowAbout();

  // Every way of closing (the window's close button, reject, accept) ends here; the
  // window closes only when the download page agrees, and only after a download it
  // was told to stop has ended (or the wait for it ran out; the page itself then
  // waits on when it is destroyed).
  void done(int result) override;

 protected:
  // The page asked before closing. Tests substitute their own answer.
  virtual CStoppablePage& DownloadStopPage() { return downloadPage; }
  // Enter and Esc are not dialog keys in this window: they neither close it nor press a
  // default button.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void InitDialog();

  std::string appDirectory;
  QMenuBar* menuBar = nullptr;
  QAction* aboutAction = nullptr;

  // The tab control comes first so that it outlives the pages, which become its
  // children. The Other page drives the download and serial-number pages from its
  // worker, so it is declared last and destroyed (its worker stopped) first. The
  // download page is destroyed last of the pages: its destructor stops its worker and
  // waits for it before the page's port goes away.
  CPageTabCtrl pageTab;
  CDownloadPage downloadPage;
  CPlaceholderPage coreTestPage{PageTitle(kCoreTestPage)};
  CPlaceholderPage bootLoaderPage{PageTitle(kBootLoaderPage)};
  CPlaceholderPage serialNoPage{PageTitle(kSerialNoPage)};
  CPlaceholderPage timCardPage{PageTitle(kTimCardPage)};
  CPlaceholderPage otherPage{PageTitle(kOtherPage)};
};
