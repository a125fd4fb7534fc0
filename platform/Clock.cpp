#include "platform/Clock.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace ol {

namespace {

thread_local ClockSource* t_clock = nullptr;

}  // namespace

void MonotonicSleepUs(uint64_t us) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(us / 1000000);
  ts.tv_nsec += static_cast<long>((us % 1000000) * 1000);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  // Absolute deadline: an interrupted sleep resumes for the remaining time only.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

uint64_t MonotonicUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t TickUs() { return t_clock ? t_clock->NowUs() : MonotonicUs(); }

uint64_t TickMs() { return TickUs() / 1000; }

void SleepUs(uint64_t us) {
  if (t_clock) {
    t_clock->SleepUs(us);
    return;
  }
  MonotonicSleepUs(us);
}

void SleepMs(uint32_t ms) { SleepUs(static_cast<uint64_t>(ms) * 1000); }

bool SleepUnlessStopped(uint32_t ms, const StopToken& token) {
  if (token.StopRequested()) return true;
  if (t_clock) {
    t_clock->SleepUs(static_cast<uint64_t>(ms) * 1000);
    return token.StopRequested();
  }
  const int fd = token.WakeFd();
  const uint64_t deadline = MonotonicUs() + static_cast<uint64_t>(ms) * 1000;
  for (;;) {
    if (token.StopRequested()) return true;
    const uint64_t now = MonotonicUs();
    if (now >= deadline) return false;
    // Rounded up, so the wait never ends a fraction of a millisecond early.
    const int waitMs = static_cast<int>((deadline - now + 999) / 1000);
    if (fd < 0) {
      MonotonicSleepUs(deadline - now);
      return token.StopRequested();
    }
    pollfd p{fd, POLLIN, 0};
    // A signal (EINTR) only makes the loop look at the token and the time again.
    ::poll(&p, 1, waitMs);
  }
}

ScopedClock::ScopedClock(ClockSource& clock) : previous_(t_clock) { t_clock = &clock; }

ScopedClock::~ScopedClock() { t_clock = previous_; }

}  // namespace ol
