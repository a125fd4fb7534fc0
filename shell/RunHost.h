// The run lifecycle every page uses: one worker thread at a time, a run id, the stop
// source whose token wakes the worker's port reads, the question gate, calls queued to
// the UI thread in order, and joins with a bound.
//
//   Start(body, ended): claims the host (false when a run is active), clears the stop
//     request and runs body(token) on a new thread; when body returns, ended() runs on
//     the UI thread (unless a later run has started since) and the host is idle again.
//   Claim()/Release(): a run that is not on the host's thread (a single job that another
//     page runs on its own worker) marks the page busy the same way.
//   Post(fn): fn runs on the UI thread in the order posted; at once when already there.
//   Checkpoint(): the worker's stop check; waits while the operator is being asked.
//   AskToStop(ask): on the UI thread; idle: true at once. Otherwise closes the gate,
//     calls ask() (the page's question box), sets the stop request on yes.
//   RequestStop(): stop without asking (main window closing, a driving page stopping).
//   WaitIdle(ms): waits (bounded; negative: no bound) until no run is active; on the UI
//     thread it keeps the event loop turning so queued calls and repaints go on.
//
// The destructor requests the stop and waits for the worker; stops wake every port read,
// so a worker that honours its check points ends within milliseconds. A worker that does
// not end within kDestroyWaitMs is reported on standard error and waited for (it may
// still touch the page).
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/StopToken.h"

class CRunHost : public QObject {
  Q_OBJECT

 public:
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
  bool StopRequested() const { return stop_.StopRequested(); }
  ol::StopToken Token() const { return stop_.Token(); }
  void RequestStop();
  bool AskToStop(const std::function<bool()>& ask);
  bool QuestionOpen() const;

  bool Busy() const { return running_.load(); }
  uint64_t RunId() const { return runId_.load(); }
  bool WaitIdle(int timeoutMs);

 private:
  void Finish(uint64_t runId, std::function<void()> ended);
  void JoinIfDone();

  ol::StopSource stop_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> runId_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool questionOpen_ = false;
  bool asking_ = false;
  std::thread worker_;
  std::atomic<bool> workerDone_{true};
};
