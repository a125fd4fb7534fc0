// The run lifecycle every page uses: one run at a time, a run id, the stop source whose
// token wakes the worker's port reads, the question gate, calls queued to the UI thread
// in order, and waits with a bound.
//
//   Start(body, ended): claims the host (false when a run is active), clears the stop
//     request and runs body(token) on a new thread; when body returns (or throws), ended()
//     runs on the UI thread unless a later run has started since, and the host is idle.
//   Claim()/Release(): a run that is not on the host's thread (a single job that another
//     page runs on its own worker) marks the page busy the same way. Claim() clears the
//     stop request; the caller brackets its run with Claim() and Release().
//   Post(fn): fn runs on the UI thread in the order posted; at once when already there.
//     Off the UI thread it first waits while the operator is being asked, so a worker
//     cannot change the page while the question is on screen.
//   Checkpoint(): the worker's stop check; waits while the operator is being asked.
//   AskToStop(ask): on the UI thread; idle or already stopping: true at once, nothing
//     asked. Otherwise closes the gate, calls ask() (the page's question box), sets the
//     stop request on yes, opens the gate; true when the stop request is now set.
//   RequestStop(): stop without asking (main window closing, a driving page stopping).
//   WaitIdle(ms): waits (bounded; negative: no bound) until no run is active. On the UI
//     thread it keeps the event loop turning, and once idle it delivers the calls the run
//     posted (its ended() included), so the page shows the end when WaitIdle returns.
//   OnFailure(show): a body that throws ends its run; show(text) then runs on the UI
//     thread before ended() so the page can say why. The text is also on standard error.
//
// A run ends only after an open question was answered: its last posts and ended() never
// land while the operator is being asked, and a "yes" never stops a run that is gone.
//
// The host's own destructor requests the stop and waits for the worker without running
// the event loop (the owner is being destroyed: no queued call may reach it). A page
// whose members the worker uses waits before those members go: it declares the host
// after them (members are destroyed in reverse order) or calls Shutdown() in its own
// destructor. The main window never destroys a busy page: its close waits (responsively)
// for every page to be idle.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/StopToken.h"

class CRunHost : public QObject {
  Q_OBJECT

 public:
  // How long the destructor (and Shutdown) waits before it says on standard error what it
  // is waiting for; it then waits on, since the worker still uses its owner's members.
  static constexpr int kDestroyWaitMs = 5000;

  // Create on the UI thread: posted calls run on the thread the host lives in, and are
  // dropped when the host is destroyed first.
  explicit CRunHost(QObject* parent = nullptr);
  ~CRunHost() override;

  bool Start(std::function<void(ol::StopToken)> body, std::function<void()> ended = {});
  bool Claim();
  void Release();

  void Post(std::function<void()> fn);
  bool OnUiThread() const;

  bool Checkpoint();
  // Waits while the operator is being asked (no stop check); a no-op on the UI thread.
  void PassGate();
  bool StopRequested() const { return stop_.StopRequested(); }
  ol::StopToken Token() const { return stop_.Token(); }
  void RequestStop();
  bool AskToStop(const std::function<bool()>& ask);
  bool QuestionOpen() const;

  bool Busy() const { return running_.load(); }
  uint64_t RunId() const { return runId_.load(); }
  bool WaitIdle(int timeoutMs);

  void OnFailure(std::function<void(const std::string& text)> show) { failure_ = std::move(show); }

  // Stop, open the gate, wait for the worker (no event loop) and join it. Safe to call
  // more than once; the destructor calls it.
  void Shutdown();

 private:
  void Finish(uint64_t runId, std::function<void()> ended, std::string failure);
  void JoinWorker();

  ol::StopSource stop_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> runId_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool questionOpen_ = false;  // under mu_
  bool asking_ = false;        // UI thread only
  std::function<void(const std::string&)> failure_;

  std::mutex threadMu_;  // guards worker_: Start may be called from a driving page's thread
  std::thread worker_;
};
