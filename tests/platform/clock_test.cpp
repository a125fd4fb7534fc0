#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"

namespace {

uint64_t ElapsedMs(uint64_t startUs) { return (ol::MonotonicUs() - startUs) / 1000; }

}  // namespace

TEST(Clock, SleepLastsAtLeastTheTimeAsked) {
  const uint64_t t0 = ol::TickUs();
  ol::SleepMs(20);
  const uint64_t dt = ol::TickUs() - t0;
  EXPECT_GE(dt, 20000u);
  EXPECT_LT(dt, 200000u);
}

TEST(Clock, AnInstalledClockServesOnlyItsThread) {
  ol::VirtualClock virt;
  const uint64_t realBefore = ol::TickMs();
  {
    ol::ScopedClock use(virt);
    EXPECT_EQ(ol::TickMs(), 1000u);
    // Sleeping and a wait on a token pass on the virtual clock, at once in real time.
    const uint64_t t0 = ol::MonotonicUs();
    ol::SleepMs(8000);
    ol::StopSource source;
    EXPECT_FALSE(ol::SleepUnlessStopped(24000, source.Token()));
    EXPECT_EQ(ol::TickMs(), 1000u + 8000u + 24000u);
    EXPECT_LT(ElapsedMs(t0), 1000u);
    // Another thread keeps the real clock.
    uint64_t other = 0;
    std::thread([&] { other = ol::TickMs(); }).join();
    EXPECT_GE(other, realBefore);
    {
      ol::VirtualClock inner;
      ol::ScopedClock nested(inner);
      EXPECT_EQ(ol::TickMs(), 1000u);
    }
    EXPECT_EQ(ol::TickMs(), 33000u) << "the outer clock is back after the nested one";
  }
  EXPECT_GE(ol::TickMs(), realBefore);
}
