// Steady clock ticks and precise sleeps (stand-ins for GetTickCount, QueryPerformanceCounter, Sleep).
//
// The clock that TickMs, TickUs and the sleeps read can be replaced for one thread with
// ScopedClock: protocol code under test (a scripted port, a time-out table) then runs on
// virtual time, and a 3 x 8 s time-out costs nothing. Device I/O (SerialDevice) always
// uses the real clock (MonotonicUs), whatever the thread has installed.
#pragma once

#include <cstdint>

#include "platform/StopToken.h"

namespace ol {

uint64_t TickMs();   // milliseconds of the steady clock (or of the thread's installed clock)
uint64_t TickUs();   // microseconds of the steady clock (or of the thread's installed clock)
void SleepMs(uint32_t ms);
void SleepUs(uint64_t us);  // sleeps the full time even when interrupted by a signal

// Waits up to ms for the token's stop. True when the stop ended the wait (at once when it
// is already requested); false after the full time. A signal does not end it early. With
// a virtual clock installed the time passes on that clock instead.
bool SleepUnlessStopped(uint32_t ms, const StopToken& token);

// The real steady clock in microseconds and a real sleep, never replaced.
uint64_t MonotonicUs();
void MonotonicSleepUs(uint64_t us);

// A clock a thread can install in place of the steady one.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual uint64_t NowUs() const = 0;
  // Lets us pass (a virtual clock advances by us; it never blocks).
  virtual void SleepUs(uint64_t us) = 0;
};

// Virtual time: starts at 1 s, moves only when slept on or advanced.
class VirtualClock : public ClockSource {
 public:
  uint64_t NowUs() const override { return now_; }
  void SleepUs(uint64_t us) override { now_ += us; }
  void AdvanceTo(uint64_t us) {
    if (us > now_) now_ = us;
  }
  uint64_t NowMs() const { return now_ / 1000; }

 private:
  uint64_t now_ = 1000000;
};

// Installs a clock for the calling thread until destroyed (nests; restores the previous one).
class ScopedClock {
 public:
  explicit ScopedClock(ClockSource& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  ClockSource* previous_;
};

}  // namespace ol
