#include "shell/MainDialog.h"

#include "platform/Version.h"

#include <QAction>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

#include "platform/DataDir.h"
#include "shell/AboutDlg.h"
#include "shell/AppIcon.h"

namespace {

struct PageInfo {
  const char* title;
  int templateId;
};

// Registration order = tab index.
constexpr PageInfo kPages[CMainDialog::kPageCount] = {
    {"调试软件下装", 139},  // terminal software download
    {"Core板测试", 130},    // core board test
    {"BootLoader", 149},     // boot loader download
    {"序列号下装", 135},    // serial number download
    {"TIM卡管理", 144},     // TIM card management
    {"其他", 137},          // other: production test console
};

// The window's proportions are 490 x 331 dialog units; a dialog unit is a quarter of
// the font's average character width across and an eighth of its height down.
QSize DialogUnitsToPixels(const QFont& font, int xUnits, int yUnits) {
  const QFontMetrics metrics(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const int charWidth = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  return QSize(xUnits * charWidth / 4, yUnits * metrics.height() / 8);
}

}  // namespace

QString CMainDialog::PageTitle(int index) {
  if (index < 0 || index >= kPageCount) return QString();
  return QString::fromUtf8(kPages[index].title);
}

CMainDialog* CMainDialog::FromPage(const QWidget* page) {
  for (QWidget* w = page ? page->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* main = qobject_cast<CMainDialog*>(w)) return main;
  }
  return nullptr;
}

CMainDialog::CMainDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("生产工具 ") + QString::fromLatin1(ol::kVersionText));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  const QIcon icon = OrchardlineIcon();
  setWindowIcon(icon);

  menuBar = new QMenuBar(this);
  QMenu* helpMenu = menuBar->addMenu(QStringLiteral("帮助(&H)"));
  aboutAction = helpMenu->addAction(icon, QStringLiteral("关于 Orchardline(&A)..."));
  connect(aboutAction, &QAction::triggered, this, &CMainDialog::ShowAbout);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setMenuBar(menuBar);
  layout->addWidget(&pageTab);

  resize(DialogUnitsToPixels(font(), 490, 331));
  InitDialog();
}

CMainDialog::~CMainDialog() = default;

void CMainDialog::InitDialog() {
  appDirectory = ol::AppDirectory();

  QWidget* members[kPageCount] = {&downloadPage, &coreTestPage, &bootLoaderPage,
                                  &serialNoPage, &timCardPage,  &otherPage};
  for (int i = 0; i < kPageCount; ++i) {
    pageTab.AddPage(PageTitle(i), members[i], kPages[i].templateId);
  }
  pageTab.InitPages();
}

void CMainDialog::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CMainDialog::done(int result) {
  if (!DownloadStopPage().QueryStop()) return;  // the operator chose to go on
  // The stop request is set; the worker ends at its next check (each wake-up probe,
  // each frame, each countdown second). Wait for it so that nothing runs on behind a
  // closed window; a worker inside a long protocol wait is waited for by the page's
  // destructor.
  downloadPage.WaitForRunEnd(CDownloadPage::kStopWaitMs);
  QDialog::done(result);
}

void CMainDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}
