#include "sim/StagedRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace ol::sim {

namespace {

// How long each side is watched per turn: short, so that a reply crosses the relay
// within a few milliseconds. A quiet line is not free: the loop still wakes after each
// 1 ms wait, a few hundred times a second, for as long as the relay runs.
constexpr int kTurnMs = 1;
constexpr auto kDoneCheckEvery = std::chrono::milliseconds(20);

// The tool's end of a stage's pty, raw like a serial port.
int OpenStage(const std::string& slave) {
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Hands bytes to a stage; a stage that takes nothing for a second loses them.
void Forward(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
    }
  }
}

}  // namespace

void StagedRelay::AddStage(SimModel& model, std::function<bool()> done) {
  Entry e;
  e.model = &model;
  e.done = std::move(done);
  stages_.push_back(std::move(e));
}

void StagedRelay::Run(const std::atomic<bool>& stop) {
  std::vector<pollfd> watch;
  for (Entry& e : stages_) {
    if (!e.model->Running() && !e.model->Start()) return;
    e.fd = OpenStage(e.model->SlavePath());
    if (e.fd < 0) return;
    watch.push_back({e.fd, POLLIN, 0});
  }
  auto lastCheck = std::chrono::steady_clock::now();
  uint8_t buf[1024];
  while (!stop.load() && !stages_.empty()) {
    size_t at = stage_.load();
    if (std::chrono::steady_clock::now() - lastCheck >= kDoneCheckEvery) {
      lastCheck = std::chrono::steady_clock::now();
      while (at + 1 < stages_.size() && stages_[at].done && stages_[at].done()) stage_.store(++at);
    }
    const long n = Port().ReadSome(buf, sizeof buf, kTurnMs);
    if (n == SimPort::kStopped) break;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);
      continue;
    }
    if (n > 0) Forward(stages_[at].fd, buf, static_cast<size_t>(n));
    // Every stage's output reaches the tool, the one that just left the line included.
    if (::poll(watch.data(), watch.size(), kTurnMs) > 0) {
      for (const pollfd& p : watch) {
        if (!(p.revents & POLLIN)) continue;
        const ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r > 0) Port().Write(buf, static_cast<size_t>(r));
      }
    }
  }
  for (Entry& e : stages_) {
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
  }
}

}  // namespace ol::sim
