#include "shell/MainDialog.h"

#include "platform/Version.h"

#include <QAction>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "platform/DataDir.h"
#include "shell/AboutDlg.h"
#include "shell/AppIcon.h"

namespace {

// The window's proportions are 490 x 331 dialog units; a dialog unit is a quarter of
// the font's average character width across and an eighth of its height down.
QSize DialogUnitsToPixels(const QFont& font, int xUnits, int yUnits) {
  const QFontMetrics metrics(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const int charWidth = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  return QSize(xUnits * charWidth / 4, yUnits * metrics.height() / 8);
}

}  // namespace

CMainDialog::CMainDialog(std::vector<CPageSlot> pageSlots, QWidget* parent)
    : QDialog(parent), pages(std::move(pageSlots)) {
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

CMainDialog::~CMainDialog() {
  closeTimer.stop();
  // Reverse tab order: a page that drives others goes before them. Each page's own
  // destructor stops and waits for its worker (none runs after an agreed close).
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) it->page.reset();
}

void CMainDialog::InitDialog() {
  appDirectory = ol::AppDirectory();
  for (const CPageSlot& slot : pages) {
    if (slot.page) pageTab.AddPage(slot.page->PageTitle(), slot.page->PageWidget(), slot.templateId);
  }
  pageTab.InitPages();

  closeTimer.setInterval(kClosePollMs);
  connect(&closeTimer, &QTimer::timeout, this, &CMainDialog::PollClose);
}

CWorkPage* CMainDialog::Page(int index) const {
  if (index < 0 || index >= PageCount()) return nullptr;
  return pages[static_cast<size_t>(index)].page.get();
}

void CMainDialog::SetCloseWaits(int quickWait, int note) {
  quickWaitMs = std::max(0, quickWait);
  noteMs = std::max(0, note);
}

void CMainDialog::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CMainDialog::done(int result) {
  if (closing) return;  // agreed already: the close waits for the pages
  for (const CPageSlot& slot : pages) {
    if (slot.page && !slot.page->AskToStop()) return;  // the operator chose to go on
  }
  for (const CPageSlot& slot : pages) {
    if (slot.page) slot.page->StopNow();
  }
  // Nothing may be started while the window waits for the pages (the wait below keeps
  // the event loop turning).
  pageTab.setEnabled(false);
  closing = true;
  closeResult = result;
  closeStarted = std::chrono::steady_clock::now();

  // Stops wake the workers' waits, so they usually end within milliseconds. Wait that
  // long here, with the event loop turning, and close at once when they did.
  const auto deadline = closeStarted + std::chrono::milliseconds(quickWaitMs);
  for (const CPageSlot& slot : pages) {
    if (!slot.page) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!slot.page->WaitIdle(static_cast<int>(std::max<long long>(0, left)))) break;
  }
  PollClose();
  if (closing) closeTimer.start();  // someone is still busy: the window goes on meanwhile
}

QStringList CMainDialog::BusyPages() const {
  QStringList busy;
  for (const CPageSlot& slot : pages) {
    if (slot.page && !slot.page->WaitIdle(0)) busy << slot.page->PageTitle();
  }
  return busy;
}

void CMainDialog::PollClose() {
  const QStringList busy = BusyPages();
  if (busy.isEmpty()) {
    closeTimer.stop();
    if (closeNote) {
      closeNote->close();
      closeNote->deleteLater();
      closeNote = nullptr;
    }
    closing = false;
    pageTab.setEnabled(true);
    QDialog::done(closeResult);
    return;
  }
  const auto waited = std::chrono::steady_clock::now() - closeStarted;
  if (!closeNote && waited >= std::chrono::milliseconds(noteMs)) {
    const QString text = QStringLiteral("正在等待以下页面的任务结束，结束后窗口将关闭：\n") +
                         busy.join(QStringLiteral("、"));
    std::fprintf(stderr, "orchardline: closing waits for a worker that has not ended yet: %s\n",
                 busy.join(QStringLiteral(", ")).toLocal8Bit().constData());
    closeNote = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::NoButton, this);
    closeNote->setModal(false);
    closeNote->setWindowModality(Qt::NonModal);
    closeNote->show();
  }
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
