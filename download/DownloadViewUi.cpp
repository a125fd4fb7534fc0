/*
 * Each worker call is posted through the run host as a lambda that holds the page by pointer and
 * copies of its values, with the text converted to QString on the calling thread. StopRequested
 * combines the host's check point with the caller's token, which is kept under mu_.
 */
#include "download/DownloadViewUi.h"

#include <QString>

#include "download/DownloadPage.h"
#include "shell/RunHost.h"

CDownloadViewUi::CDownloadViewUi(CDownloadPage& page, CRunHost& host) : page_(page), host_(host) {}

void CDownloadViewUi::SetStatus(const std::string& text) {
  host_.Post([page = &page_, t = QString::fromStdString(text)] { page->ApplyStatus(t); });
}

void CDownloadViewUi::SetProgressRange(int lower, int upper) {
  host_.Post([page = &page_, lower, upper] { page->ApplyProgressRange(lower, upper); });
}

void CDownloadViewUi::SetProgressPos(int pos) {
  host_.Post([page = &page_, pos] { page->ApplyProgressPos(pos); });
}

bool CDownloadViewUi::StopRequested() {
  // The host's check point runs before mu_ is taken, so SetCallerStop is not held up while the
  // check point waits for the operator's answer.
  const bool stop = host_.Checkpoint();
  std::lock_guard lock(mu_);
  return stop || callerStop_.StopRequested();
}

void CDownloadViewUi::StopPortRefresh() {
  host_.Post([page = &page_] { page->ApplyPortRefresh(false); });
}

void CDownloadViewUi::RunEnded() {
  // Called while the run is still the host's, so the run id is this run's.
  host_.Post([page = &page_, id = host_.RunId()] { page->ApplyRunEnded(id); });
}

void CDownloadViewUi::SetCallerStop(ol::StopToken token) {
  std::lock_guard lock(mu_);
  callerStop_ = std::move(token);
}
