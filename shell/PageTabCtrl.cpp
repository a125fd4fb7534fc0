#include "shell/PageTabCtrl.h"

#include <QMouseEvent>
#include <algorithm>
#include <QPainter>
#include <QStyleOptionTabWidgetFrame>

// The tab row. A left click selects the tab as QTabBar does and then tells the owner,
// which switches the page. Keys and the wheel are ignored: the selected tab changes only
// by a click or by the owner.
class CPageTabBar : public QTabBar {
 public:
  explicit CPageTabBar(CPageTabCtrl* owner) : QTabBar(owner), owner(owner) {
    setFocusPolicy(Qt::NoFocus);
    setDrawBase(false);
    setExpanding(false);
    setMovable(false);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    const bool left = event->button() == Qt::LeftButton;
    owner->tabChangeAllowed = left;
    QTabBar::mousePressEvent(event);
    owner->tabChangeAllowed = false;
    if (left) owner->OnTabPressed();
  }
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
  void keyPressEvent(QKeyEvent* event) override { event->ignore(); }

 private:
  CPageTabCtrl* owner;
};

CPageTabCtrl::CPageTabCtrl(QWidget* parent) : QWidget(parent), tabBar(new CPageTabBar(this)) {
  connect(tabBar, &QTabBar::currentChanged, this, &CPageTabCtrl::OnTabChanged);
}

bool CPageTabCtrl::AddPage(const QString& title, QWidget* page, int templateId) {
  if (count >= kMaxPages || page == nullptr) return false;
  titles[count] = title;
  templateIds[count] = templateId;
  pages[count] = page;
  ++count;
  if (initialised) {
    AttachPage(count - 1);
    page->setGeometry(PageRect());
    ShowOnly(current);  // the first page added to an empty control becomes the shown one
  }
  return true;
}

void CPageTabCtrl::AttachPage(int index) {
  QWidget* page = pages[index];
  if (page->parentWidget() != this) page->setParent(this);  // setParent hides it
  tabChangeAllowed = true;  // the first tab added becomes the selected one
  tabBar->insertTab(index, titles[index]);
  tabChangeAllowed = false;
}

void CPageTabCtrl::InitPages() {
  if (initialised) return;
  for (int i = 0; i < count; ++i) AttachPage(i);
  initialised = true;
  current = 0;
  SetTabSelection(0);
  LayoutPages();
}

QRect CPageTabCtrl::PageRect() const {
  const QRect item = tabBar->count() > 0 ? tabBar->tabRect(0).translated(tabBar->pos())
                                         : QRect(0, 0, 0, tabBar->height());
  const int x = std::max(item.left(), 2);
  const int y = item.y() + item.height() + 1;
  return QRect(x, y, std::max(width() - x - 2, 0), std::max(height() - y - 2, 0));
}

void CPageTabCtrl::LayoutPages() {
  tabBar->setGeometry(0, 0, width(), tabBar->sizeHint().height());
  if (!initialised) return;  // pages are not children yet
  const QRect area = PageRect();
  for (int i = 0; i < count; ++i) pages[i]->setGeometry(area);
  ShowOnly(current);
}

void CPageTabCtrl::ShowOnly(int index) {
  for (int i = 0; i < count; ++i) {
    if (i != index) pages[i]->hide();
  }
  if (index >= 0 && index < count) {
    pages[index]->raise();
    pages[index]->show();
  }
}

int CPageTabCtrl::SelectPage(int index) {
  if (index < 0 || index >= count) return -1;
  if (index == current) return current;
  const int previous = SwitchTo(index);
  FocusPage(pages[index]);
  SetTabSelection(index);
  emit pageChanged(index, previous);
  return previous;
}

int CPageTabCtrl::SwitchTo(int index) {
  const int previous = current;
  pages[previous]->hide();
  current = index;
  pages[index]->raise();
  pages[index]->show();
  return previous;
}

// Gives the focus to the page's first control (in tab order) that takes focus from the
// keyboard, as a dialog page does when it is activated, or to the page itself when it has
// none. The focus chain runs through the whole window and comes back to the page.
void CPageTabCtrl::FocusPage(QWidget* page) {
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
    if (!page->isAncestorOf(w)) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(page)) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  page->setFocus(Qt::OtherFocusReason);
}

void CPageTabCtrl::SetTabSelection(int index) {
  tabChangeAllowed = true;
  tabBar->setCurrentIndex(index);
  tabChangeAllowed = false;
}

void CPageTabCtrl::OnTabPressed() {
  const int selected = tabBar->currentIndex();
  if (selected < 0 || selected >= count || selected == current) return;
  const int previous = SwitchTo(selected);
  emit pageChanged(selected, previous);
}

void CPageTabCtrl::OnTabChanged(int index) {
  if (tabChangeAllowed || !initialised || index == current) return;
  SetTabSelection(current);  // a change from anywhere else is undone
}

QWidget* CPageTabCtrl::Page(int index) const {
  return index >= 0 && index < count ? pages[index] : nullptr;
}

QString CPageTabCtrl::Title(int index) const {
  return index >= 0 && index < count ? titles[index] : QString();
}

int CPageTabCtrl::TemplateId(int index) const {
  return index >= 0 && index < count ? templateIds[index] : 0;
}

QTabBar* CPageTabCtrl::TabBar() const { return tabBar; }

void CPageTabCtrl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutPages();
}

void CPageTabCtrl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionTabWidgetFrame frame;
  frame.initFrom(this);
  const int top = tabBar->geometry().bottom() + 1;
  frame.rect = QRect(0, top, width(), height() - top);
  frame.shape = QTabBar::RoundedNorth;
  frame.tabBarSize = tabBar->sizeHint();
  frame.tabBarRect = tabBar->geometry();
  if (tabBar->currentIndex() >= 0) {
    frame.selectedTabRect = tabBar->tabRect(tabBar->currentIndex()).translated(tabBar->pos());
  }
  style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}
