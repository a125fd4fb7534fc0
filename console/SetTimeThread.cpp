#include "console/SetTimeThread.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "console/ConsoleSession.h"
#include "serial/SerialComm.h"

namespace ol::console {

namespace {
constexpr int kReopenAttempts = 10;
constexpr auto kReopenPause = std::chrono::milliseconds(100);
// The wait for the terminal's first byte; also how soon a configuration-download
// request from the keyboard is taken up.
constexpr uint32_t kIdleReadMs = 100;
}  // namespace

SetTimeThread::SetTimeThread(ConsoleView& view, ConfigFiles& files, ConsoleDrivers drivers)
    : view_(view), files_(files), drivers_(std::move(drivers)), port_(std::make_unique<SerialComm>()) {
  session_ = std::make_unique<ConsoleSession>(*port_, view_, files_, drivers_, stop_.Token(), false);
}

SetTimeThread::~SetTimeThread() {
  Stop(1000);
  if (worker_.joinable()) worker_.join();
}

bool SetTimeThread::Start(const ConsoleOptions& options, std::string* why) {
  if (started_.exchange(true)) {
    if (why) *why = "the connection has already run";
    return false;
  }
  options_ = options;
  {
    std::lock_guard<std::mutex> lock(portMutex_);
    // Opened once as a check, and closed again: the worker opens it for good.
    if (!OpenConsolePort(*port_, options.portName, why)) {
      started_ = false;
      return false;
    }
    port_->Close();
  }
  session_->SetK420Mode(options.mode == ConsoleMode::K420Check);
  running_ = true;
  worker_ = std::thread([this] { Body(); });
  return true;
}

bool SetTimeThread::Stop(int waitMs) {
  if (!worker_.joinable()) return true;
  running_ = false;
  session_->HandOverEnded();
  stop_.RequestStop();
  stopEvent_.Set();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!ended_.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!ended_.load()) return false;
  worker_.join();
  return true;
}

void SetTimeThread::SetDialNumber(const std::string& text) { session_->SetDialNumber(text); }

bool SetTimeThread::SendKey(uint8_t byte) {
  std::lock_guard<std::mutex> lock(portMutex_);
  if (!running_.load() || inK420_ || !port_->IsOpen()) return false;
  if (byte == '3' && session_->downloadOffered.load()) {
    configRequested_ = true;
    return true;
  }
  return port_->Write(&byte, 1, 1000).count == 1;
}

bool SetTimeThread::SendConsoleRequest() { return SendKey(0xB0); }

bool SetTimeThread::Lend(PortJob job) {
  if (!job) return false;
  // Accepted only under the port lock with the port open: the worker closes the port
  // under the same lock before it runs what is left, so no accepted job is missed.
  std::lock_guard<std::mutex> lock(portMutex_);
  if (!running_.load() || inK420_ || !port_->IsOpen()) return false;
  std::lock_guard<std::mutex> jobsLock(jobsMutex_);
  jobs_.push_back(std::move(job));
  return true;
}

void SetTimeThread::RunLentJobs() {
  for (;;) {
    PortJob job;
    {
      std::lock_guard<std::mutex> lock(jobsMutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job(*port_, stop_.Token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "console worker: a job on the lent port failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "console worker: a job on the lent port failed\n");
    }
  }
}

void SetTimeThread::HandOverEnded() { session_->HandOverEnded(); }

bool SetTimeThread::DownloadOffered() const { return session_->downloadOffered.load(); }

ConsoleCounts SetTimeThread::Counts() const { return {session_->exchanges.load(), session_->failures.load()}; }

bool SetTimeThread::OpenPort(std::string* why) {
  std::lock_guard<std::mutex> lock(portMutex_);
  if (!OpenConsolePort(*port_, options_.portName, why)) return false;
  port_->SetStopToken(stop_.Token());
  return true;
}

void SetTimeThread::ClosePort() {
  std::lock_guard<std::mutex> lock(portMutex_);
  port_->Close();
}

bool SetTimeThread::WaitForDevice(ArrivalWatch* watch) {
  while (running_.load()) {
    std::string path;
    // An arrival, or a look every second (a device that came back before the watch saw it).
    const int w = watch ? watch->Wait(1000, &stopEvent_, path) : (stopEvent_.WaitMs(1000) ? -1 : 0);
    if (w < 0 || !running_.load()) return false;
    for (int attempt = 0; attempt < kReopenAttempts && running_.load(); ++attempt) {
      if (stopEvent_.WaitMs(static_cast<uint32_t>(kReopenPause.count()))) return false;
      if (OpenPort(nullptr)) return true;
    }
  }
  return false;
}

bool SetTimeThread::RunK420(bool entryOnly) {
  const auto& hook = entryOnly ? drivers_.k420TestModeEntry : drivers_.k420BurnAndTest;
  if (!hook) {
    view_.Append("\r\nK420检测尚不可用\r\n");
    return false;
  }
  // The K420 sequences close and open the port object themselves, outside the port lock:
  // keys and lent jobs are refused meanwhile, so nothing touches the port under them.
  struct PortHeld {
    SetTimeThread& t;
    explicit PortHeld(SetTimeThread& thread) : t(thread) { Mark(true); }
    ~PortHeld() { Mark(false); }
    void Mark(bool held) {
      std::lock_guard<std::mutex> lock(t.portMutex_);
      t.inK420_ = held;
    }
  } held(*this);
  return hook(*port_, stop_.Token());
}

void SetTimeThread::Body() {
  try {
    std::unique_ptr<ArrivalWatch> watch;
    if (options_.reopen) {
      watch = std::make_unique<ArrivalWatch>();
      if (!watch->Start()) watch.reset();
    }
    if (options_.mode == ConsoleMode::K420Check) {
      if (!OpenPort(nullptr) || !RunK420(false)) running_ = false;
    } else {
      std::string why;
      if (!OpenPort(&why)) {
        if (!options_.reopen) running_ = false;
      }
    }
    while (running_.load()) {
      if (!port_->IsOpen() || port_->HungUp()) {
        ClosePort();
        RunLentJobs();  // they fail at once on the closed port instead of waiting for it
        if (!options_.reopen || !WaitForDevice(watch.get())) break;
        continue;
      }
      RunLentJobs();
      if (configRequested_.exchange(false)) {
        session_->ConfigDownloadThenTestFile();
        continue;
      }
      uint8_t b = 0;
      const IoResult r = port_->Read(&b, 1, kIdleReadMs);
      if (r.count == 1) {
        const BurstResult burst = session_->ReceiveBurst(b);
        if (burst != BurstResult::Nothing && running_.load()) {
          // The K420 sequences open the port again themselves, on the same port object.
          ClosePort();
          RunK420(burst == BurstResult::K420Reset);
        }
      } else if (r.code != Rc::Timeout && r.code != Rc::Stopped && r.code != Rc::HungUp) {
        // A read that fails at once must not make this loop spin.
        stopEvent_.WaitMs(20);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console worker: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "console worker: unknown failure\n");
  }
  ClosePort();
  try {
    RunLentJobs();  // jobs accepted before the end still run, on the closed port
  } catch (...) {
  }
  ended_ = true;
}

}  // namespace ol::console
