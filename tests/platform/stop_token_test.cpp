// The stop token's wake-up and the waits built on it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/StopToken.h"

namespace {

uint64_t ElapsedMs(uint64_t startUs) { return (ol::MonotonicUs() - startUs) / 1000; }

void OnSignal(int) {}

TEST(StopToken, AStopEndsAWaitAtOnceAndResetArmsItAgain) {
  ol::StopSource source;
  const ol::StopToken token = source.Token();
  EXPECT_FALSE(token.StopRequested());
  EXPECT_GE(token.WakeFd(), 0);

  std::thread stopper([&] {
    ol::MonotonicSleepUs(50000);
    source.RequestStop();
  });
  uint64_t t0 = ol::MonotonicUs();
  EXPECT_TRUE(ol::SleepUnlessStopped(5000, token));
  const uint64_t waited = ElapsedMs(t0);
  stopper.join();
  EXPECT_GE(waited, 40u);
  EXPECT_LT(waited, 1000u) << "the stop did not wake the wait";
  EXPECT_TRUE(ol::SleepUnlessStopped(5000, token)) << "an already stopped token must not wait";

  // After Reset the eventfd no longer reads as stopped: the next wait runs its full time.
  source.Reset();
  EXPECT_FALSE(token.StopRequested());
  t0 = ol::MonotonicUs();
  EXPECT_FALSE(ol::SleepUnlessStopped(60, token));
  EXPECT_GE(ElapsedMs(t0), 60u);

  // A token without a source never stops; its wait is a plain sleep.
  t0 = ol::MonotonicUs();
  EXPECT_FALSE(ol::SleepUnlessStopped(30, ol::StopToken{}));
  EXPECT_GE(ElapsedMs(t0), 30u);
}

TEST(StopToken, ASignalAloneDoesNotEndTheWait) {
  // A handler without SA_RESTART interrupts poll(); the wait goes on for its full time.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ol::StopSource source;
  std::atomic<bool> waiting{false};
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    while (!waiting) ol::MonotonicSleepUs(1000);
    for (int i = 0; i < 5; ++i) {
      ol::MonotonicSleepUs(20000);
      pthread_kill(waiter, SIGUSR1);
    }
  });
  waiting = true;
  const uint64_t t0 = ol::MonotonicUs();
  EXPECT_FALSE(ol::SleepUnlessStopped(200, source.Token()));
  EXPECT_GE(ElapsedMs(t0), 200u);
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
