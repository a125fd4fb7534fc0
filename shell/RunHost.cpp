#include "shell/RunHost.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <cstdio>

CRunHost::CRunHost(QObject* parent) : QObject(parent) {}

CRunHost::~CRunHost() {
  RequestStop();
  {
    std::unique_lock lock(mu_);
    questionOpen_ = false;
    cv_.notify_all();
  }
  if (!WaitIdle(kDestroyWaitMs)) {
    std::fprintf(stderr, "orchardline: waiting for a worker to reach its next check...\n");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !running_.load() && workerDone_.load(); });
  }
  if (worker_.joinable()) worker_.join();
}

bool CRunHost::OnUiThread() const {
  return QThread::currentThread() == thread();
}

bool CRunHost::Claim() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  runId_.fetch_add(1);
  stop_.Reset();
  return true;
}

void CRunHost::Release() {
  {
    std::lock_guard lock(mu_);
    running_.store(false);
  }
  cv_.notify_all();
}

bool CRunHost::Start(std::function<void(ol::StopToken)> body, std::function<void()> ended) {
  if (!Claim()) return false;
  JoinIfDone();
  const uint64_t id = runId_.load();
  workerDone_.store(false);
  worker_ = std::thread([this, id, body = std::move(body), ended = std::move(ended)]() mutable {
    try {
      body(stop_.Token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orchardline: a worker ended with an error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "orchardline: a worker ended with an unknown error\n");
    }
    Finish(id, std::move(ended));
  });
  return true;
}

void CRunHost::Finish(uint64_t runId, std::function<void()> ended) {
  if (ended) {
    Post([this, runId, ended = std::move(ended)] {
      if (runId == runId_.load()) ended();
      JoinIfDone();
    });
  }
  {
    std::lock_guard lock(mu_);
    running_.store(false);
    workerDone_.store(true);
  }
  cv_.notify_all();
}

void CRunHost::JoinIfDone() {
  // Only the owning (UI) thread joins; the worker has returned or is about to.
  if (worker_.joinable() && workerDone_.load() && worker_.get_id() != std::this_thread::get_id())
    worker_.join();
}

void CRunHost::Post(std::function<void()> fn) {
  if (OnUiThread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

bool CRunHost::Checkpoint() {
  std::unique_lock lock(mu_);
  if (!OnUiThread()) cv_.wait(lock, [this] { return !questionOpen_; });
  return stop_.StopRequested();
}

void CRunHost::RequestStop() {
  stop_.RequestStop();
  cv_.notify_all();
}

bool CRunHost::AskToStop(const std::function<bool()>& ask) {
  if (!running_.load()) return true;
  if (stop_.StopRequested()) return true;
  if (asking_) return false;  // the question is on screen already
  {
    std::lock_guard lock(mu_);
    questionOpen_ = true;
  }
  asking_ = true;
  const bool yes = ask ? ask() : true;
  asking_ = false;
  if (yes) stop_.RequestStop();
  {
    std::lock_guard lock(mu_);
    questionOpen_ = false;
  }
  cv_.notify_all();
  return yes || !running_.load();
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
    JoinIfDone();
    return true;
  }
  std::unique_lock lock(mu_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [this] { return !running_.load(); });
    return true;
  }
  return cv_.wait_until(lock, deadline, [this] { return !running_.load(); });
}
