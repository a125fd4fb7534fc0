#include "shell/RunHost.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <system_error>

CRunHost::CRunHost(QObject* parent) : QObject(parent) {}

CRunHost::~CRunHost() { Shutdown(); }

void CRunHost::Shutdown() {
  RequestStop();
  {
    // A worker waiting at the gate goes on: the question (if any) no longer matters.
    std::lock_guard lock(mu_);
    questionOpen_ = false;
  }
  cv_.notify_all();
  {
    std::unique_lock lock(mu_);
    auto idle = [this] { return !running_.load(); };
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kDestroyWaitMs), idle)) {
      std::fprintf(stderr, "orchardline: waiting for a worker to reach its next check...\n");
      cv_.wait(lock, idle);
    }
  }
  JoinWorker();
}

bool CRunHost::OnUiThread() const { return QThread::currentThread() == thread(); }

bool CRunHost::Claim() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  runId_.fetch_add(1);
  stop_.Reset();
  return true;
}

void CRunHost::Release() {
  {
    std::unique_lock lock(mu_);
    // The run ends only after an open question was answered (never on the UI thread,
    // which is the one answering it).
    if (!OnUiThread()) cv_.wait(lock, [this] { return !questionOpen_; });
    running_.store(false);
  }
  cv_.notify_all();
}

bool CRunHost::Start(std::function<void(ol::StopToken)> body, std::function<void()> ended) {
  if (!Claim()) return false;
  const uint64_t id = runId_.load();
  std::lock_guard threadLock(threadMu_);
  // The previous worker has given the host back; only its last lines are left to run.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  try {
    // ended is copied, not moved: a thread that cannot be made still ends the run with it.
    worker_ = std::thread([this, id, body = std::move(body), ended]() mutable {
      std::string failure;
      bool failed = false;
      try {
        body(stop_.Token());
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
      }
      if (failed) {
        if (failure.empty()) failure = "unknown error";
        std::fprintf(stderr, "orchardline: a worker ended with an error: %s\n", failure.c_str());
        failure.insert(0, "程序内部错误: ");
      }
      Finish(id, std::move(ended), std::move(failure));
    });
  } catch (const std::system_error& e) {
    // No thread could be made: the run ends before it began, with the reason.
    std::fprintf(stderr, "orchardline: a worker could not be started: %s\n", e.what());
    const std::string text = std::string("无法启动工作线程: ") + e.what();
    {
      std::lock_guard lock(mu_);
      running_.store(false);
    }
    cv_.notify_all();
    if (failure_) failure_(text);
    if (ended) ended();
    return false;
  }
  return true;
}

void CRunHost::Finish(uint64_t runId, std::function<void()> ended, std::string failure) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !questionOpen_; });
    if (ended || !failure.empty()) {
      // Queued behind everything the run posted; dropped when a later run owns the page
      // or the host is gone.
      QMetaObject::invokeMethod(
          this,
          [this, runId, ended = std::move(ended), failure = std::move(failure)] {
            if (runId != runId_.load()) return;
            if (!failure.empty() && failure_) failure_(failure);
            if (ended) ended();
          },
          Qt::QueuedConnection);
    }
    running_.store(false);
  }
  cv_.notify_all();
}

void CRunHost::JoinWorker() {
  std::lock_guard threadLock(threadMu_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void CRunHost::Post(std::function<void()> fn) {
  if (OnUiThread()) {
    fn();
    return;
  }
  PassGate();
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CRunHost::PassGate() {
  if (OnUiThread()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !questionOpen_; });
}

bool CRunHost::Checkpoint() {
  PassGate();
  return stop_.StopRequested();
}

void CRunHost::RequestStop() {
  stop_.RequestStop();
  cv_.notify_all();
}

bool CRunHost::AskToStop(const std::function<bool()>& ask) {
  if (asking_) return false;  // the question is on screen already: it decides
  {
    std::lock_guard lock(mu_);
    if (!running_.load() || stop_.StopRequested()) return true;
    questionOpen_ = true;
  }
  asking_ = true;
  bool yes = true;
  try {
    yes = ask ? ask() : true;
  } catch (...) {
    yes = false;  // a question that could not be asked stops nothing
  }
  asking_ = false;
  {
    std::lock_guard lock(mu_);
    if (yes) stop_.RequestStop();
    questionOpen_ = false;
  }
  cv_.notify_all();
  return yes || stop_.StopRequested();
}

bool CRunHost::QuestionOpen() const {
  std::lock_guard lock(mu_);
  return questionOpen_;
}

bool CRunHost::WaitIdle(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  if (OnUiThread()) {
    // Keep the window alive: queued view calls and repaints go on while we wait.
    while (running_.load()) {
      if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !running_.load(); });
    }
    // The run's last calls (its end included) were queued before it turned idle.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    JoinWorker();
    return true;
  }
  std::unique_lock lock(mu_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [this] { return !running_.load(); });
    return true;
  }
  return cv_.wait_until(lock, deadline, [this] { return !running_.load(); });
}
