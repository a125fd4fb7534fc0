#include "download/DownloadViewUi.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "download/DownloadPage.h"

CDownloadViewUi::CDownloadViewUi(CDownloadPage& page) : page_(page) {}

bool CDownloadViewUi::OnPageThread() const { return QThread::currentThread() == page_.thread(); }

template <class F>
void CDownloadViewUi::Post(F&& apply) {
  if (OnPageThread()) {
    apply();
  } else {
    // Queued calls keep their order; they are dropped if the page is gone (it never
    // is while a worker runs: the page waits for its worker before it goes away).
    QMetaObject::invokeMethod(&page_, std::forward<F>(apply), Qt::QueuedConnection);
  }
}

void CDownloadViewUi::PassGate() {
  if (OnPageThread()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !questionOpen_; });
}

void CDownloadViewUi::SetStatus(const std::string& text) {
  PassGate();
  Post([page = &page_, t = QString::fromStdString(text)] { page->ApplyStatus(t); });
}

void CDownloadViewUi::SetProgressRange(int lower, int upper) {
  PassGate();
  Post([page = &page_, lower, upper] { page->ApplyProgressRange(lower, upper); });
}

void CDownloadViewUi::SetProgressPos(int pos) {
  PassGate();
  Post([page = &page_, pos] { page->ApplyProgressPos(pos); });
}

bool CDownloadViewUi::StopRequested() {
  PassGate();
  return stop_.load();
}

void CDownloadViewUi::StopPortRefresh() {
  PassGate();
  Post([page = &page_] { page->ApplyPortRefresh(false); });
}

void CDownloadViewUi::RunEnded() {
  {
    // The page turns idle only after an open question was answered, so that the
    // answer's "stop" never lands on a run that has already ended, and the question
    // never reports a running job that is already gone.
    std::unique_lock lock(mu_);
    if (!OnPageThread()) cv_.wait(lock, [this] { return !questionOpen_; });
    stop_.store(true);
  }
  // No new run can begin before this one has given the page back, so the current run
  // number is this run's.
  Post([page = &page_, id = page_.runId_.load()] { page->ApplyRunEnded(id); });
}

void CDownloadViewUi::SetStop() {
  std::lock_guard lock(mu_);
  stop_.store(true);
}

bool CDownloadViewUi::BeginQuestion() {
  std::lock_guard lock(mu_);
  if (stop_.load()) return false;
  questionOpen_ = true;
  return true;
}

bool CDownloadViewUi::EndQuestion(bool stop) {
  {
    std::lock_guard lock(mu_);
    if (stop) stop_.store(true);
    questionOpen_ = false;
  }
  cv_.notify_all();
  return stop_.load();
}

bool CDownloadViewUi::QuestionOpen() const {
  std::lock_guard lock(mu_);
  return questionOpen_;
}
