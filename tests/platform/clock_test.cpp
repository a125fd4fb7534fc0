#include <gtest/gtest.h>

#include "platform/Clock.h"

TEST(Clock, SleepLastsAtLeastTheTimeAsked) {
  const uint64_t t0 = ol::TickUs();
  ol::SleepMs(20);
  const uint64_t dt = ol::TickUs() - t0;
  EXPECT_GE(dt, 20000u);
  EXPECT_LT(dt, 200000u);
}
