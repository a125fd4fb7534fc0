#include "platform/Clock.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace ol {

uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t TickUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepUs(uint64_t us) {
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

void SleepMs(uint32_t ms) { SleepUs(static_cast<uint64_t>(ms) * 1000); }

}  // namespace ol
