// The tab control of the main window: a row of tabs above an area where exactly one
// page widget is shown at a time. Pages are registered in order (the order is the tab
// index by which pages select each other) and are not owned by the control.
//
// Pages switch on a mouse click on a tab and through SelectPage. The tab row never takes
// the keyboard focus and ignores keys and the mouse wheel, so the selected tab cannot be
// changed from the keyboard; any other change of the tab selection that does not come
// from a click or SelectPage is undone, so that the selected tab always names the page
// that is shown.
#pragma once

#include <QString>
#include <QTabBar>
#include <QWidget>

class CPageTabBar;

class CPageTabCtrl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxPages = 16;

  explicit CPageTabCtrl(QWidget* parent = nullptr);

  // Appends a page at the next free slot. False, and nothing changes, when kMaxPages
  // pages are registered already or page is null. A page added after InitPages gets its
  // tab at once and stays hidden until selected (unless it is the only page).
  bool AddPage(const QString& title, QWidget* page, int templateId);

  // Makes every registered page a child of this control, adds one tab per page in
  // registration order, then lays the pages out with page 0 shown.
  void InitPages();

  // Moves every page to the area below the tab row; the current page is raised and
  // shown, every other page hidden. Also runs on every resize.
  void LayoutPages();

  // Brings page index to the front, gives it the keyboard focus and selects its tab.
  // Returns the previous index; the current index when index is current already; -1,
  // changing nothing, when index is out of range.
  int SelectPage(int index);

  int PageCount() const { return count; }
  int CurrentIndex() const { return current; }
  QWidget* Page(int index) const;
  QString Title(int index) const;
  int TemplateId(int index) const;
  QTabBar* TabBar() const;
  // The rectangle the pages occupy, in this control's coordinates.
  QRect PageRect() const;

 signals:
  // The shown page changed (by a click or SelectPage): new and previous index.
  void pageChanged(int index, int previous);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class CPageTabBar;
  void AttachPage(int index);
  void OnTabPressed();
  void OnTabChanged(int index);
  void SetTabSelection(int index);
  void ShowOnly(int index);
  // Hides the current page, shows page index and makes it current; returns the previous.
  int SwitchTo(int index);
  static void FocusPage(QWidget* page);

  CPageTabBar* tabBar = nullptr;
  int count = 0;
  int current = 0;
  bool initialised = false;
  // Set while a change of the tab selection is expected (click or SelectPage).
  bool tabChangeAllowed = false;
  QString titles[kMaxPages];
  int templateIds[kMaxPages] = {};
  QWidget* pages[kMaxPages] = {};
};
