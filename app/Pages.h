// The program's composition: app/ creates the six work pages, wires the pages that drive
// other pages to those pages' driven interfaces, and hands the pages to the main window
// in tab order. Nothing else looks a page up: a page gets what it drives from here.
//
// Tab order (the tab index by which pages bring each other to the front):
//   0 "调试软件下装"  download page (template 139)
//   1 "Core板测试"    core board test (130)
//   2 "BootLoader"    boot loader (149)
//   3 "序列号下装"    serial number (135)
//   4 "TIM卡管理"     TIM card (144)
//   5 "其他"          the page that drives pages 0, 2 and 3 (137); last, so that the
//                     window destroys it (and stops its worker) before the pages it drives
//
// A subsystem wires its page in Pages.cpp: create it in CreatePages (the placeholder of
// its tab goes), keep a typed pointer in AppPages, and in WirePages hand the driving page
// the driven interfaces it needs and, where it brings pages to the front, a function on
// the tab control's SelectPage.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shell/MainDialog.h"
#include "shell/WorkPage.h"

class CCoreTestPage;
class CBootLoaderPage;
class CDownloadPage;
class CSerialNoPage;
class COtherPage;

namespace ol::app {

enum PageIndex {
  kDownloadPage = 0,
  kCoreTestPage = 1,
  kBootLoaderPage = 2,
  kSerialNoPage = 3,
  kTimCardPage = 4,
  kOtherPage = 5,
  kPageCount = 6,
};

// Typed pointers to the pages, for the wiring and for tests. They stay valid while the
// window that took the pages lives.
struct PageHandles {
  CDownloadPage* download = nullptr;
  CSerialNoPage* serialNo = nullptr;
  CCoreTestPage* coreTest = nullptr;
  CBootLoaderPage* bootLoader = nullptr;
  COtherPage* other = nullptr;
};

// The pages in tab order (owned until handed to the window) and their handles.
struct AppPages {
  std::vector<CPageSlot> tabs;
  PageHandles handles;
};

// Brings tab index to the front; returns the previous index, or -1 for a bad index.
using SelectPageFn = std::function<int(int index)>;

AppPages CreatePages();
// Wiring that needs the window (the tab control's SelectPage).
void WirePages(const PageHandles& pages, CMainDialog& window);
// CreatePages, the window, WirePages. `handles` (when given) receives the typed pointers.
std::unique_ptr<CMainDialog> CreateMainWindow(PageHandles* handles = nullptr);

}  // namespace ol::app
