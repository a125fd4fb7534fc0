// Test support for the download tests: the far end of a pseudo-terminal scripted by
// the test (the "terminal"), a view that records what a worker reports, and a
// throw-away data folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadView.h"
#include "platform/Clock.h"
#include "platform/DataDir.h"
#include "serial/SerialComm.h"

namespace oltest {

using Bytes = std::vector<uint8_t>;

inline uint64_t NowMs() { return ol::MonotonicUs() / 1000; }

// A pty whose slave is opened as a SerialComm port and whose master plays the device.
class PtyPeer {
 public:
  PtyPeer() {
    int slaveFd = -1;
    char name[256] = {};
    if (openpty(&master_, &slaveFd, name, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slaveFd, &t);
    cfmakeraw(&t);
    tcsetattr(slaveFd, TCSANOW, &t);
    slavePath_ = name;
    close(slaveFd);
  }
  ~PtyPeer() { CloseMaster(); }

  const std::string& SlavePath() const { return slavePath_; }

  // Opens the slave as a ready port (Open, Setup, 115200 8N1).
  bool OpenPort(ol::SerialComm& port) {
    port.SetDevicePath(slavePath_);
    return port.Open() && port.Setup() && port.SetLine(115200);
  }

  void Write(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = ::write(master_, b.data() + off, b.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  void WriteByte(uint8_t b) { Write(Bytes{b}); }

  // Reads exactly n bytes unless timeoutMs passes first; returns what arrived.
  Bytes Read(size_t n, uint32_t timeoutMs) {
    Bytes out;
    // Real time always, whatever clock the test thread has installed.
    const uint64_t deadline = NowMs() + timeoutMs;
    while (out.size() < n) {
      const uint64_t now = NowMs();
      if (now >= deadline) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
      uint8_t buf[4096];
      const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // Everything that arrives until the line has been quiet for quietMs.
  Bytes ReadUntilQuiet(uint32_t quietMs) {
    Bytes out;
    for (;;) {
      Bytes b = Read(4096, quietMs);
      if (b.empty()) return out;
      out.insert(out.end(), b.begin(), b.end());
    }
  }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// A frame as the terminal side builds it (kept apart from the code under test).
inline Bytes Frame(uint8_t type, uint16_t seq, const Bytes& data, int checkDelta = 0) {
  Bytes f = {0x02, 0x01, 0x00, type, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  uint8_t c = 0x10;
  for (uint8_t b : data) {
    f.push_back(b);
    c ^= b;
  }
  f.push_back(static_cast<uint8_t>(c + checkDelta));
  f.push_back(0x03);
  return f;
}
inline Bytes Ack(uint16_t seq, uint8_t what = 'S') { return Frame('A', seq, Bytes{what}); }

// Records every call in order; the stop request can be set from any thread, or set
// automatically when a status text containing a chosen piece appears.
class RecordingView : public ol::DownloadView {
 public:
  struct Event {
    enum Kind { Status, Range, Pos, Ended, PortRefreshStopped } kind;
    std::string text;
    int a = 0;
    int b = 0;
  };

  void SetStatus(const std::string& text) override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({Event::Status, text});
    if (!stopOn_.empty() && text.find(stopOn_) != std::string::npos && --stopOnCount_ <= 0) Stop();
  }
  void SetProgressRange(int lower, int upper) override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({Event::Range, {}, lower, upper});
  }
  void SetProgressPos(int pos) override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({Event::Pos, {}, pos});
    lastPos_ = pos;
  }
  // A worker that would wait for ever (the wake-up probes until a terminal answers or
  // the operator stops) is stopped after a generous deadline, so a broken exchange
  // fails its test instead of hanging the run.
  bool StopRequested() override { return stop_ || NowMs() > deadlineMs_; }
  void RunEnded() override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({Event::Ended, {}});
    stop_ = true;
    endedAtUs_ = ol::MonotonicUs();
  }
  void StopPortRefresh() override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({Event::PortRefreshStopped, {}});
  }

  // The stop request as the page sets it after the operator's yes: the flag the worker
  // checks and the token that wakes its port's reads (when the test gave the port Token()).
  void RequestStop() { Stop(); }
  ol::StopToken Token() const { return source_.Token(); }
  // Real-time microseconds of the first stop request and of RunEnded (0: not yet).
  uint64_t StopAtUs() const { return stopAtUs_.load(); }
  uint64_t EndedAtUs() const { return endedAtUs_.load(); }
  // Sets the stop request when the occurrence-th status containing piece is shown.
  void StopWhenStatusContains(const std::string& piece, int occurrence = 1) {
    std::lock_guard<std::mutex> l(m_);
    stopOn_ = piece;
    stopOnCount_ = occurrence;
  }

  std::vector<std::string> Statuses() const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.kind == Event::Status) out.push_back(e.text);
    return out;
  }
  std::string LastStatus() const {
    auto s = Statuses();
    return s.empty() ? std::string() : s.back();
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  int LastPos() const {
    std::lock_guard<std::mutex> l(m_);
    return lastPos_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  const uint64_t deadlineMs_ = NowMs() + 60000;
  ol::StopSource source_;
  std::atomic<uint64_t> stopAtUs_{0};
  std::string stopOn_;
  int stopOnCount_ = 0;
  int lastPos_ = -1;
  std::atomic<uint64_t> endedAtUs_{0};

  void Stop() {
    uint64_t none = 0;
    stopAtUs_.compare_exchange_strong(none, ol::MonotonicUs());
    stop_ = true;
    source_.RequestStop();
  }
};

// Requests the view's stop delayMs after a status containing piece first appeared, on a
// thread of its own (join it). Gives up after 20 s, so a run that never shows the text
// fails its test instead of hanging it.
inline std::thread StopAfterStatus(RecordingView& view, std::string piece, uint32_t delayMs) {
  return std::thread([&view, piece = std::move(piece), delayMs] {
    const uint64_t until = NowMs() + 20000;
    while (NowMs() < until) {
      for (const auto& s : view.Statuses()) {
        if (s.find(piece) == std::string::npos) continue;
        ol::MonotonicSleepUs(uint64_t{delayMs} * 1000);
        view.RequestStop();
        return;
      }
      ol::MonotonicSleepUs(2000);
    }
  });
}

// Milliseconds from the view's stop request to endUs (default: the run's end), printed
// with its label so a run of the tests shows the figures. -1 when either is missing.
inline double StopToEndMs(const RecordingView& view, const char* label, uint64_t endUs = 0) {
  if (endUs == 0) endUs = view.EndedAtUs();
  const uint64_t stopUs = view.StopAtUs();
  if (stopUs == 0 || endUs == 0 || endUs < stopUs) return -1;
  const double ms = static_cast<double>(endUs - stopUs) / 1000.0;
  std::printf("[  stop    ] %s: %.2f ms from the stop request to the end\n", label, ms);
  return ms;
}

// The bound a stop must keep is 200 ms; tests allow generous room for a loaded machine.
inline constexpr double kStopBoundMs = 200;
inline constexpr double kStopBoundInTestsMs = 1000;

// A private data folder for one test (History/Test.dat and settings land there).
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/ol-download-XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
    setenv("ORCHARDLINE_HOME", path_.c_str(), 1);
    ol::ResetAppDirectoryCache();
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("ORCHARDLINE_HOME");
    ol::ResetAppDirectoryCache();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace oltest
