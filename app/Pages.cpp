#include "app/Pages.h"

#include "bootload/BootLoaderPage.h"
#include "console/OtherPage.h"
#include "coretest/CoreTestPage.h"
#include "download/DownloadPage.h"
#include "serialno/SerialNoPage.h"
#include "shell/PlaceholderPage.h"
#include "timcard/TimCardPage.h"

namespace ol::app {

namespace {

struct TabInfo {
  const char* title;
  int templateId;
};

// Tab order = PageIndex.
constexpr TabInfo kTabs[kPageCount] = {
    {"调试软件下装", 139},  // terminal software download
    {"Core板测试", 130},    // core board test
    {"BootLoader", 149},     // boot loader download
    {"序列号下装", 135},    // serial number download
    {"TIM卡管理", 144},     // TIM card management
    {"其他", 137},          // other: production test console
};

template <class Page>
Page* Add(AppPages& pages, std::unique_ptr<Page> page, int index) {
  Page* raw = page.get();
  pages.tabs[static_cast<size_t>(index)] = CPageSlot{std::move(page), kTabs[index].templateId};
  return raw;
}

}  // namespace

AppPages CreatePages() {
  AppPages pages;
  pages.tabs.resize(kPageCount);
  pages.handles.download = Add(pages, std::make_unique<CDownloadPage>(), kDownloadPage);
  pages.handles.serialNo = Add(pages, std::make_unique<CSerialNoPage>(), kSerialNoPage);
  pages.handles.coreTest = Add(pages, std::make_unique<CCoreTestPage>(), kCoreTestPage);
  pages.handles.bootLoader = Add(pages, std::make_unique<CBootLoaderPage>(), kBootLoaderPage);
  Add(pages, std::make_unique<CTimCardPage>(), kTimCardPage);
  pages.handles.other = Add(pages, std::make_unique<COtherPage>(), kOtherPage);
  for (int i = 0; i < kPageCount; ++i) {
    if (pages.tabs[static_cast<size_t>(i)].page) continue;
    Add(pages, std::make_unique<CPlaceholderPage>(QString::fromUtf8(kTabs[i].title)), i);
  }
  return pages;
}

void WirePages(const PageHandles& pages, CMainDialog& window) {
  // Driving pages get the tab control's SelectPage and the driven interfaces here.
  SelectPageFn select = [tabs = &window.PageTab()](int index) { return tabs->SelectPage(index); };
  // The boot loader page brings itself to the front in driven mode (after the ROM loader's sync).
  if (pages.bootLoader) pages.bootLoader->SetBringToFront([select] { select(kBootLoaderPage); });
  // The "其他" page drives the download, boot loader and serial number pages.
  if (pages.other) {
    OtherPageLinks links;
    links.download = pages.download;
    links.serialNo = pages.serialNo;
    links.boot = pages.bootLoader;
    links.selectPage = select;
    pages.other->SetLinks(std::move(links));
  }
}

std::unique_ptr<CMainDialog> CreateMainWindow(PageHandles* handles) {
  AppPages pages = CreatePages();
  auto window = std::make_unique<CMainDialog>(std::move(pages.tabs));
  WirePages(pages.handles, *window);
  if (handles) *handles = pages.handles;
  return window;
}

}  // namespace ol::app
