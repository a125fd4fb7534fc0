// The main window and its tab control on the offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/Pages.h"
#include "download/DownloadPage.h"
#include "shell/AboutDlg.h"
#include "shell/MainDialog.h"
#include "shell/PageTabCtrl.h"
#include "serialno/SerialNoPage.h"
#include "shell/PlaceholderPage.h"
#include "console/OtherPage.h"
#include "shell/RunHost.h"
#include "timcard/TimCardPage.h"

namespace {

// A page with an answer the test chooses; records what the window asked of it.
class ScriptedPage : public QWidget, public CWorkPage {
 public:
  // Takes the title by value and moves it into the member. The log is optional: with null the page
  // records nothing, so tests that only count calls pass no log.
  explicit ScriptedPage(QString title, std::vector<QString>* log = nullptr) : title(std::move(title)), log(log) {}
  // Logging in the destructor lets a test see the order in which the window destroys its pages.
  // The log vector must outlive the page, which the close test ensures by declaring it before the
  // window.
  ~ScriptedPage() override {
    if (log) log->push_back(QStringLiteral("destroyed ") + title);
  }
  // What AskToStop returns; a test flips it to make the page refuse or allow a close.
  bool answer = true;
  // asked and stops count calls, so tests can check how often each page was asked and stopped
  // without reading a log.
  int asked = 0;
  int stops = 0;

  QString PageTitle() const override { return title; }
  QWidget* PageWidget() override { return this; }
  // Counts and logs the call before answering, so a refusal still shows in both the count and the
  // log.
  bool AskToStop() override {
    ++asked;
    if (log) log->push_back(QStringLiteral("asked ") + title);
    return answer;
  }
  void StopNow() override {
    ++stops;
    if (log) log->push_back(QStringLiteral("stopped ") + title);
  }
  // Reports idle at once whatever the timeout, so closing a window made only of scripted pages has
  // nothing to wait for.
  bool WaitIdle(int) override { return true; }

 private:
  QString title;
  std::vector<QString>* log;
};

// A page whose run is on a real run host; its worker honours the stop only once the
// test lets it (a worker inside a long wait).
class SlowStoppingPage : public QWidget, public CWorkPage {
 public:
  // Starts the worker as soon as the page exists, so the host is already busy before the window is
  // shown. The stop token goes unused because the worker polls the host's Checkpoint instead.
  SlowStoppingPage() { host.Start([this](ol::StopToken) { WorkUntilStoppedAndReleased(); }); }
  // Release comes first, so a worker still in its wait is let go before the host is shut down.
  ~SlowStoppingPage() override {
    Release();
    host.Shutdown();
  }
  // Sets the flag under the mutex before notifying, so a worker that checks the predicate just
  // before waiting cannot miss the wake-up. Calling it again only sets the flag again, which the
  // destructor relies on after a test has already released.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  QString PageTitle() const override { return QStringLiteral("慢页"); }
  QWidget* PageWidget() override { return this; }
  // Passes an empty argument to the host's AskToStop and returns its answer, so whether this page
  // lets the window close depends on the host.
  bool AskToStop() override { return host.AskToStop({}); }
  void StopNow() override { host.RequestStop(); }
  bool WaitIdle(int timeoutMs) override { return host.WaitIdle(timeoutMs); }

  CRunHost host;

 private:
  // Runs in two phases. It polls Checkpoint every 2 ms until a stop is seen, then blocks until
  // Release. The gap between the phases is a worker that has seen the stop but not yet ended,
  // which the close test needs.
  void WorkUntilStoppedAndReleased() {
    while (!host.Checkpoint()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });  // a fault fails, never hangs
  }
  // mu guards released, and cv wakes the worker when Release sets it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// Keeps raw pointers to the pages next to the window that owns them, so a test can script and
// inspect pages after handing them over. The pointers are valid only while the window lives.
struct ScriptedWindow {
  std::unique_ptr<CMainDialog> window;
  std::vector<ScriptedPage*> pages;
};

// Builds count scripted pages in tab order, titled "page 0", "page 1", and so on, with template
// ids starting at 100. For example, count 3 gives ids 100, 101 and 102.
ScriptedWindow MakeScriptedWindow(int count, std::vector<QString>* log = nullptr) {
  ScriptedWindow w;
  std::vector<CPageSlot> tabs;
  for (int i = 0; i < count; ++i) {
    auto page = std::make_unique<ScriptedPage>(QStringLiteral("page %1").arg(i), log);
    // The raw pointer is taken before the unique_ptr is moved into its slot, because afterwards
    // page is empty.
    w.pages.push_back(page.get());
    tabs.push_back(CPageSlot{std::move(page), 100 + i});
  }
  // The slots are moved into the window, which from here on owns every page.
  w.window = std::make_unique<CMainDialog>(std::move(tabs));
  return w;
}

// Which pages of the tab control are visible.
std::vector<bool> Visibility(const CPageTabCtrl& tabs) {
  // One entry per page in tab order, read from isVisible, so every entry is false while the
  // control itself is not shown.
  std::vector<bool> shown;
  for (int i = 0; i < tabs.PageCount(); ++i) shown.push_back(tabs.Page(i)->isVisible());
  return shown;
}

// Expected visibility with only index set. The index must lie in [0, count), since the vector is
// indexed unchecked.
std::vector<bool> OnlyVisible(int index, int count) {
  std::vector<bool> shown(count, false);
  shown[index] = true;
  return shown;
}

// True when the focus widget is the page itself or any of its descendants. A null focus widget
// gives false before isAncestorOf is called.
bool HasFocusWithin(QWidget* page) {
  QWidget* focus = QApplication::focusWidget();
  return focus == page || (focus && page->isAncestorOf(focus));
}

class MainWindowTest : public ::testing::Test {
 protected:
  // Builds the full application window and fills handles with the pages it exposes. Focus and
  // click checks only mean something once the window is exposed and active.
  void SetUp() override {
    dialog = ol::app::CreateMainWindow(&handles);
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  }
  // Destroys the window after each test while the fixture still exists.
  void TearDown() override { dialog.reset(); }
  CPageTabCtrl& Tabs() { return dialog->PageTab(); }

  std::unique_ptr<CMainDialog> dialog;
  ol::app::PageHandles handles;
};

TEST_F(MainWindowTest, ShowsSixTabsInOrderWithPageZeroOnly) {
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("生产工具 V2.20"));
  const QStringList titles = {QStringLiteral("调试软件下装"), QStringLiteral("Core板测试"),
                              QStringLiteral("BootLoader"),   QStringLiteral("序列号下装"),
                              QStringLiteral("TIM卡管理"),    QStringLiteral("其他")};
  // Template ids for each tab, aligned by index with titles.
  const int templates[] = {139, 130, 149, 135, 144, 137};
  QTabBar* bar = Tabs().TabBar();
  ASSERT_EQ(Tabs().PageCount(), 6);
  ASSERT_EQ(bar->count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(bar->tabText(i), titles[i]) << i;
    EXPECT_EQ(Tabs().Title(i), titles[i]) << i;
    EXPECT_EQ(Tabs().TemplateId(i), templates[i]) << i;
    EXPECT_EQ(Tabs().Page(i)->parentWidget(), &Tabs()) << i;
    // Every placeholder (a tab whose page has not landed yet) names its own tab.
    auto* page = qobject_cast<CPlaceholderPage*>(Tabs().Page(i));
    // Tabs that already hold real pages are skipped; only placeholders are checked for their
    // title.
    if (page == nullptr) continue;
    EXPECT_EQ(page->Title(), titles[i]);
  }
  EXPECT_NE(qobject_cast<CDownloadPage*>(Tabs().Page(0)), nullptr);
  EXPECT_EQ(Tabs().Page(0), handles.download);
  EXPECT_NE(qobject_cast<CSerialNoPage*>(Tabs().Page(3)), nullptr);
  EXPECT_EQ(Tabs().Page(3), handles.serialNo);
  EXPECT_NE(qobject_cast<CTimCardPage*>(Tabs().Page(4)), nullptr);
  EXPECT_NE(qobject_cast<COtherPage*>(Tabs().Page(5)), nullptr);
  EXPECT_EQ(Tabs().Page(5), handles.other);
  ASSERT_EQ(dialog->PageCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(dialog->Page(i)->PageWidget(), Tabs().Page(i)) << i;
    EXPECT_EQ(dialog->Page(i)->PageTitle(), titles[i]) << i;
  }
  // Indexes outside [0, PageCount) give null rather than failing.
  EXPECT_EQ(dialog->Page(6), nullptr);
  EXPECT_EQ(dialog->Page(-1), nullptr);
  EXPECT_EQ(bar->currentIndex(), 0);
  EXPECT_EQ(Tabs().CurrentIndex(), 0);
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(0, 6));
  EXPECT_FALSE(dialog->AppDirectory().empty());
  EXPECT_EQ(dialog->AppDirectory().back(), '/');
}

TEST_F(MainWindowTest, PagesFillTheAreaBelowTheTabs) {
  const QRect tabRow = Tabs().TabBar()->geometry();
  for (QSize size : {QSize(900, 600), QSize(700, 500)}) {
    dialog->resize(size);
    QApplication::processEvents();
    const QRect area = Tabs().PageRect();
    // The page area starts below the tab row, and its right and bottom edges are the control's
    // width and height minus 3. For example, a width of 880 gives a right edge of 877. Every page
    // gets the same rectangle at both window sizes.
    EXPECT_GT(area.top(), tabRow.bottom());
    EXPECT_EQ(area.right(), Tabs().width() - 3);
    EXPECT_EQ(area.bottom(), Tabs().height() - 3);
    for (int i = 0; i < Tabs().PageCount(); ++i) EXPECT_EQ(Tabs().Page(i)->geometry(), area);
  }
  // A re-layout keeps the page that is shown.
  Tabs().SelectPage(4);
  // Calls LayoutPages directly after selecting tab 4, to check that a re-layout does not fall back
  // to showing page 0.
  Tabs().LayoutPages();
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(4, 6));
}

TEST_F(MainWindowTest, SelectPageSwitchesFocusesAndReportsThePreviousPage) {
  // SelectPage returns the index that was current before; moving from 0 to 3 returns 0.
  EXPECT_EQ(Tabs().SelectPage(3), 0);
  EXPECT_EQ(Tabs().CurrentIndex(), 3);
  EXPECT_EQ(Tabs().TabBar()->currentIndex(), 3);
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(3, 6));
  EXPECT_TRUE(HasFocusWithin(Tabs().Page(3)));

  // Selecting the current tab again returns that same index, 3.
  EXPECT_EQ(Tabs().SelectPage(3), 3);  // already current: nothing changes
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(3, 6));

  // Out-of-range indexes, including 16 (one past the sixteen-page limit), return -1 and leave the
  // tab bar, the current index and the visibility unchanged.
  for (int bad : {6, -1, 16, 1000}) {
    EXPECT_EQ(Tabs().SelectPage(bad), -1) << bad;
    EXPECT_EQ(Tabs().CurrentIndex(), 3);
    EXPECT_EQ(Tabs().TabBar()->currentIndex(), 3);
    EXPECT_EQ(Visibility(Tabs()), OnlyVisible(3, 6));
  }

  EXPECT_EQ(Tabs().SelectPage(0), 3);
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(0, 6));
}

TEST(PageTabCtrl, SelectPageFocusesThePagesFirstControl) {
  // Every tab of the window holds a real page now; plain pages show the rule.
  CPageTabCtrl tabs;
  // first occupies tab 0, so the page under test is not current at the start, and selecting tab 1
  // must move focus into it.
  auto* first = new QWidget;
  auto* page = new QWidget;
  ASSERT_TRUE(tabs.AddPage(QStringLiteral("0"), first, 200));
  ASSERT_TRUE(tabs.AddPage(QStringLiteral("1"), page, 201));
  // The label is created first in child order but takes no focus, so the button is the first
  // control that can take it.
  auto* label = new QLabel(QStringLiteral("no focus"), page);
  auto* button = new QPushButton(QStringLiteral("first"), page);
  label->show();
  button->show();
  // Pages are added, then InitPages is called, then the control is shown; the sixteen-page test
  // uses the same order.
  tabs.InitPages();
  tabs.resize(800, 500);
  tabs.show();
  // Focus only lands in an active window, so the bare control is activated before the selection.
  QApplication::setActiveWindow(&tabs);
  tabs.SelectPage(1);
  EXPECT_EQ(QApplication::focusWidget(), button)
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
}

TEST_F(MainWindowTest, ClickingATabSwitchesThePage) {
  QTabBar* bar = Tabs().TabBar();
  // Clicks the centre of tab 2's rectangle, the same path an operator takes.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
  EXPECT_EQ(Tabs().CurrentIndex(), 2);
  EXPECT_EQ(bar->currentIndex(), 2);
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(2, 6));

  // The tab already selected: nothing changes.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(2, 6));

  // Other buttons do not switch.
  QTest::mouseClick(bar, Qt::RightButton, {}, bar->tabRect(5).center());
  EXPECT_EQ(Tabs().CurrentIndex(), 2);
  EXPECT_EQ(bar->currentIndex(), 2);

  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(5).center());
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(5, 6));
  // SelectPage reports 5, the tab made current by the last click.
  EXPECT_EQ(Tabs().SelectPage(1), 5);
}

TEST_F(MainWindowTest, TabSelectionCannotDriftFromTheShownPage) {
  QTabBar* bar = Tabs().TabBar();
  // With no focus policy the bar is not meant to take keyboard input, so the key clicks below
  // should change nothing.
  EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);

  QTest::keyClick(bar, Qt::Key_Right);
  QTest::keyClick(bar, Qt::Key_End);
  // A wheel step of -120 over tab 0 is sent straight to the bar, bypassing focus.
  QWheelEvent wheel(QPointF(bar->tabRect(0).center()), QPointF(bar->mapToGlobal(bar->tabRect(0).center())),
                    QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(bar, &wheel);
  // A change of the selection from anywhere but a click or SelectPage is undone.
  bar->setCurrentIndex(4);

  // After the keys, the wheel and setCurrentIndex(4), both the bar and the control still show tab
  // 0.
  EXPECT_EQ(bar->currentIndex(), 0);
  EXPECT_EQ(Tabs().CurrentIndex(), 0);
  EXPECT_EQ(Visibility(Tabs()), OnlyVisible(0, 6));
}

TEST(MainWindowKeys, EnterAndEscNeverCloseTheWindow) {
  ScriptedWindow w = MakeScriptedWindow(2);
  CMainDialog* dialog = w.window.get();
  dialog->show();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  // A default button on a page must not be pressed by Enter either.
  QWidget* page = dialog->PageTab().Page(0);
  // The default button is a child of page 0, the page being shown, so any Enter that reached it
  // would count a click.
  auto* button = new QPushButton(QStringLiteral("default"), page);
  button->setDefault(true);
  button->show();
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

  // Each key is sent both to the window and to the page, covering keys that arrive directly and
  // keys that come through a child.
  for (QWidget* target : {static_cast<QWidget*>(dialog), page}) {
    target->setFocus();
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(target, key);
      EXPECT_TRUE(dialog->isVisible()) << key;
    }
  }
  EXPECT_EQ(clicks, 0);
  for (ScriptedPage* p : w.pages) EXPECT_EQ(p->asked, 0);  // no close was even attempted
}

TEST(MainWindowClose, AsksEveryPageInTabOrderThenStopsThemAll) {
  std::vector<QString> log;
  ScriptedWindow w = MakeScriptedWindow(3, &log);
  CMainDialog& dialog = *w.window;
  dialog.show();

  // The second page says no: the third is not asked, nothing is stopped, the window stays.
  w.pages[1]->answer = false;
  // A refusal makes close return false. Pages are asked in tab order and asking ends at the first
  // refusal, so page 2 is never asked.
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("asked page 0"), QStringLiteral("asked page 1")}));
  // Every way of closing asks.
  dialog.reject();
  dialog.accept();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(w.pages[1]->asked, 3);
  EXPECT_EQ(w.pages[2]->asked, 0);
  for (ScriptedPage* p : w.pages) EXPECT_EQ(p->stops, 0);

  log.clear();
  w.pages[1]->answer = true;
  // Once every page agrees, all pages are asked first and only then are all stopped, each round in
  // tab order.
  EXPECT_TRUE(dialog.close());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.Closing());
  // A close that goes through leaves the dialog's result as Rejected.
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("asked page 0"), QStringLiteral("asked page 1"),
                                       QStringLiteral("asked page 2"), QStringLiteral("stopped page 0"),
                                       QStringLiteral("stopped page 1"), QStringLiteral("stopped page 2")}));

  // The window owns its pages and destroys the driving page (last tab) first.
  log.clear();
  w.window.reset();
  EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("destroyed page 2"), QStringLiteral("destroyed page 1"),
                                       QStringLiteral("destroyed page 0")}));
}

TEST(MainWindowClose, AWorkerThatDoesNotEndKeepsTheWindowResponsiveAndClosesItLater) {
  // Tab 0 is idle and tab 1 is the slow page; only the slow page has a run.
  std::vector<CPageSlot> tabs;
  auto slowPage = std::make_unique<SlowStoppingPage>();
  SlowStoppingPage* slow = slowPage.get();
  tabs.push_back(CPageSlot{std::make_unique<ScriptedPage>(QStringLiteral("idle")), 1});
  tabs.push_back(CPageSlot{std::move(slowPage), 2});
  CMainDialog dialog(std::move(tabs));
  // The first value bounds how long close may hold the UI thread, as the elapsed-time check below
  // shows.
  dialog.SetCloseWaits(150, 400);
  dialog.show();
  // The worker was started in the page constructor, so the host is busy before any close is
  // attempted.
  ASSERT_TRUE(slow->host.Busy());

  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  // A 10 ms ticker counts the timer events that run while the close waits; more than 10 shows the
  // event loop kept running.
  ticker.start(10);

  QElapsedTimer clock;
  clock.start();
  // With the worker still running, close returns false quickly and leaves the window visible,
  // marked as closing, with its tabs disabled.
  EXPECT_FALSE(dialog.close());
  const qint64 blockedMs = clock.elapsed();
  EXPECT_LT(blockedMs, 150 + 1000) << "the close held the UI thread past its bound";
  EXPECT_TRUE(slow->host.StopRequested());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.Closing());
  EXPECT_FALSE(dialog.PageTab().isEnabled()) << "nothing may start while the close waits";

  // The window goes on (timers, repaints) and, in time, says what it waits for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.CloseNote() != nullptr; }, 5000));
  EXPECT_TRUE(dialog.CloseNote()->isVisible());
  // The note names only the page that is still busy, not the idle one.
  EXPECT_TRUE(dialog.CloseNote()->text().contains(QStringLiteral("慢页")));
  EXPECT_FALSE(dialog.CloseNote()->text().contains(QStringLiteral("idle")));
  EXPECT_GT(ticks, 10);
  // Another close while waiting asks nothing again.
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());

  // The worker ends: the window closes by itself.
  slow->Release();
  // The window hides itself once the worker ends, with no further call to close.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 5000));
  EXPECT_FALSE(dialog.Closing());
  // The note is removed once closing has finished.
  EXPECT_EQ(dialog.CloseNote(), nullptr);
  EXPECT_FALSE(slow->host.Busy());
}

TEST(MainWindowModal, CloseDuringTheModalRunEndsItOnlyWhenAllowed) {
  ScriptedWindow w = MakeScriptedWindow(1);
  CMainDialog& dialog = *w.window;
  ScriptedPage& gate = *w.pages[0];
  // The page refuses at first, so the closes driven by the timer fail until it gives in.
  gate.answer = false;
  int attempts = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    ++attempts;
    if (attempts == 3) gate.answer = true;  // the operator gives in on the third try
    dialog.close();
  });
  closer.start(10);
  // A ten-second fallback ends the dialog with 99, so a run where no close succeeds fails on the
  // result instead of hanging.
  QTimer::singleShot(10000, &dialog, [&] {
    gate.answer = true;
    dialog.done(99);
  });
  // exec returns Rejected from the third close, not 99 from the fallback. Each tick asks the only
  // page once, so asked equals attempts.
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(gate.asked, 3);
}

TEST_F(MainWindowTest, IdlePagesLetTheWindowCloseAtOnce) {
  // Freshly built pages all agree to stop, so close succeeds at once.
  for (int i = 0; i < dialog->PageCount(); ++i) EXPECT_TRUE(dialog->Page(i)->AskToStop()) << i;
  EXPECT_TRUE(dialog->close());
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(MainWindowTest, AboutActionOpensTheAboutBoxModally) {
  QAction* about = dialog->AboutAction();
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), QStringLiteral("关于 Orchardline(&A)..."));
  // It is reachable from the window's menu bar.
  bool inMenu = false;
  // Searches the menu under each top-level menu-bar entry for the about action.
  for (QAction* top : dialog->MenuBar()->actions()) {
    if (top->menu() && top->menu()->actions().contains(about)) inMenu = true;
  }
  EXPECT_TRUE(inMenu);

  QString title, text, okText;
  bool wasModal = false;
  QTimer poll;
  // The values are read after trigger returns, and the test expects that to happen only once the
  // box is closed. This poll runs while the box is up: it captures the title, modality, text and
  // button label, then clicks OK.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    title = box->windowTitle();
    wasModal = box->isModal();
    // The text label is found by the object name "aboutText"; without such a child, text stays
    // empty and the check below fails.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("aboutText"))) text = label->text();
    okText = box->OkButton()->text();
    QTest::mouseClick(box->OkButton(), Qt::LeftButton);
  });
  poll.start(10);
  // Safety net: never leave a modal box open if the poll fails.
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  safety.start(10000);
  about->trigger();
  EXPECT_EQ(title, QStringLiteral("关于 Orchardline"));
  EXPECT_EQ(text, QStringLiteral("Orchardline V2.20"));
  EXPECT_EQ(okText, QStringLiteral("确定"));
  EXPECT_TRUE(wasModal);
  EXPECT_TRUE(dialog->isVisible());
}

TEST(PageTabCtrl, HoldsAtMostSixteenPages) {
  CPageTabCtrl tabs;
  std::vector<QWidget*> pages;
  // Fills the control up to kMaxPages, each addition accepted; the next AddPage must return false
  // with the count unchanged.
  for (int i = 0; i < CPageTabCtrl::kMaxPages; ++i) {
    pages.push_back(new QWidget);
    EXPECT_TRUE(tabs.AddPage(QString::number(i), pages.back(), 200 + i)) << i;
  }
  auto extra = std::make_unique<QWidget>();
  EXPECT_FALSE(tabs.AddPage(QStringLiteral("17"), extra.get(), 300));
  EXPECT_EQ(tabs.PageCount(), CPageTabCtrl::kMaxPages);
  // Page at index 16 is past the last slot and gives null.
  EXPECT_EQ(tabs.Page(16), nullptr);

  tabs.InitPages();
  tabs.resize(800, 500);
  tabs.show();
  EXPECT_EQ(tabs.TabBar()->count(), CPageTabCtrl::kMaxPages);
  EXPECT_EQ(Visibility(tabs), OnlyVisible(0, CPageTabCtrl::kMaxPages));
  EXPECT_EQ(tabs.SelectPage(15), 0);
  EXPECT_EQ(tabs.SelectPage(16), -1);
  EXPECT_EQ(Visibility(tabs), OnlyVisible(15, CPageTabCtrl::kMaxPages));
  EXPECT_EQ(extra->parentWidget(), nullptr);  // the refused page was left alone
}

TEST(PageTabCtrl, RefusesANullPageAndAddsLatePagesHidden) {
  CPageTabCtrl tabs;
  // A null page is refused and nothing is added.
  EXPECT_FALSE(tabs.AddPage(QStringLiteral("none"), nullptr, 1));
  EXPECT_EQ(tabs.PageCount(), 0);
  tabs.InitPages();  // no pages: harmless
  // With no pages at all, SelectPage(0) gives -1.
  EXPECT_EQ(tabs.SelectPage(0), -1);

  auto* first = new QWidget;
  auto* second = new QWidget;
  ASSERT_TRUE(tabs.AddPage(QStringLiteral("a"), first, 1));
  ASSERT_TRUE(tabs.AddPage(QStringLiteral("b"), second, 2));
  // InitPages is never called here, yet both pages end up as children of the control, with the
  // first shown and the second hidden until it is selected.
  tabs.resize(400, 300);
  tabs.show();
  EXPECT_EQ(tabs.TabBar()->count(), 2);
  EXPECT_EQ(second->parentWidget(), &tabs);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(tabs.SelectPage(1), 0);
  EXPECT_TRUE(second->isVisible());
}

}  // namespace
