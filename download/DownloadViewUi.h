// The download page's side of ol::DownloadView: how the download and EEPROM workers
// reach the page from their thread.
//
// Each call is queued to the page's (UI) thread in the order it was made, carrying
// copies of its values; a call made on the UI thread itself (a single download that
// another page runs on the UI thread) is applied at once. Nothing here blocks on the
// UI thread, so the page may wait for its worker without a deadlock.
//
// The stop request lives here. While the page asks the operator whether to stop, the
// question "gate" is closed: every call of the worker (status, progress, the stop
// request itself, the end of the run) waits at the gate until the answer is in, so
// the worker cannot change the page while the question is open, and it sees the
// answer at its next check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "download/DownloadView.h"

class CDownloadPage;

class CDownloadViewUi final : public ol::DownloadView {
 public:
  explicit CDownloadViewUi(CDownloadPage& page);

  // ol::DownloadView, called by the worker (any thread).
  void SetStatus(const std::string& text) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;
  bool StopRequested() override;
  void RunEnded() override;
  void StopPortRefresh() override;

  // The page's side (UI thread). The stop request as it stands, without waiting.
  bool IsStopSet() const { return stop_.load(); }
  // A run starts: stop request cleared.
  void ClearStop() { stop_.store(false); }
  // Sets the stop request (the page is going away, or nothing runs).
  void SetStop();

  // Opens the question: false (gate left open) when the stop request is already set,
  // i.e. nothing runs any more and there is nothing to ask. Otherwise the gate is
  // closed until EndQuestion.
  bool BeginQuestion();
  // Closes the question: sets the stop request when stop is true, then opens the gate.
  // Returns the stop request.
  bool EndQuestion(bool stop);
  bool QuestionOpen() const;

 private:
  // Waits while the question is open (never on the page's own thread, which is the
  // one that answers it).
  void PassGate();
  bool OnPageThread() const;
  template <class F>
  void Post(F&& apply);

  CDownloadPage& page_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool questionOpen_ = false;
  std::atomic<bool> stop_{true};  // set while idle; cleared for a run
};
