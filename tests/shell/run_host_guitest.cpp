// The run host every page uses: runs, run ids, the question gate, stops that wake a
// waiting worker, bounded waits that keep the UI thread's events flowing, posted calls in
// order, a worker that throws, and the destructor's stop and wait.
#include <gtest/gtest.h>
#include <poll.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/RunHost.h"

namespace {

using namespace std::chrono_literals;

// Waits on the token's wake descriptor as a port read does; true when woken by the stop.
bool WaitForStop(const ol::StopToken& token, int timeoutMs) {
  pollfd p{token.WakeFd(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && token.StopRequested();
}

// Waits without running the event loop (so nothing queued is delivered meanwhile).
bool SpinUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunHost, RunsTheBodyOnAWorkerAndEndsOnTheUiThread) {
  CRunHost host;
  std::thread::id bodyThread, endThread;
  int ended = 0;
  EXPECT_FALSE(host.Busy());
  const uint64_t before = host.RunId();
  ASSERT_TRUE(host.Start([&](ol::StopToken) { bodyThread = std::this_thread::get_id(); },
                         [&] {
                           endThread = std::this_thread::get_id();
                           ++ended;
                         }));
  EXPECT_EQ(host.RunId(), before + 1);
  ASSERT_TRUE(host.WaitIdle(5000));
  // WaitIdle on the UI thread returns with the run's end delivered.
  EXPECT_EQ(ended, 1);
  EXPECT_NE(bodyThread, std::this_thread::get_id());
  EXPECT_EQ(endThread, std::this_thread::get_id());
  EXPECT_FALSE(host.Busy());
  EXPECT_FALSE(host.StopRequested()) << "a run that ended by itself was not stopped";
}

TEST(RunHost, OneRunAtATimeAndALateEndNeverReachesTheNextRun) {
  CRunHost host;
  std::atomic<bool> release{false};
  std::vector<int> ends;
  ASSERT_TRUE(host.Start([&](ol::StopToken) { SpinUntil([&] { return release.load(); }); }, [&] { ends.push_back(1); }));
  EXPECT_FALSE(host.Start([](ol::StopToken) {}, [&] { ends.push_back(99); })) << "busy: refused";
  EXPECT_FALSE(host.Claim());

  // Run 1 ends while the UI thread is not looking; run 2 starts before run 1's end is
  // delivered: that end belongs to an older run and is dropped.
  release = true;
  ASSERT_TRUE(SpinUntil([&] { return !host.Busy(); }));
  ASSERT_TRUE(host.Start([](ol::StopToken) {}, [&] { ends.push_back(2); }));
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_EQ(ends, std::vector<int>{2});

  // A run that another thread claims: the host is busy until it releases.
  ASSERT_TRUE(host.Claim());
  EXPECT_TRUE(host.Busy());
  EXPECT_FALSE(host.Start([](ol::StopToken) {}));
  std::thread other([&] { host.Release(); });
  other.join();
  EXPECT_TRUE(host.WaitIdle(0));
}

TEST(RunHost, PostedCallsArriveInOrderAndAtOnceOnTheUiThread) {
  CRunHost host;
  std::vector<int> seen;
  host.Post([&] { seen.push_back(-1); });
  EXPECT_EQ(seen, std::vector<int>{-1}) << "on the UI thread a post runs at once";
  seen.clear();
  ASSERT_TRUE(host.Start([&](ol::StopToken) {
    for (int i = 0; i < 500; ++i) host.Post([&seen, i] { seen.push_back(i); });
  }, [&] { seen.push_back(1000); }));
  ASSERT_TRUE(host.WaitIdle(5000));
  ASSERT_EQ(seen.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(seen.back(), 1000) << "the end comes after everything the run posted";
}

TEST(RunHost, AskToStopHoldsTheWorkerWhileAskingAndStopsOnlyOnYes) {
  CRunHost host;
  EXPECT_TRUE(host.AskToStop([] {
    ADD_FAILURE() << "an idle host asks nothing";
    return false;
  }));

  std::atomic<int> progress{0};
  std::atomic<int> checksAfterStop{0};
  ASSERT_TRUE(host.Start([&](ol::StopToken) {
    while (!host.Checkpoint()) {
      host.Post([] {});
      ++progress;
    }
    ++checksAfterStop;
  }));
  ASSERT_TRUE(SpinUntil([&] { return progress.load() > 10; }));

  struct Case {
    bool answer;
    bool stopAfter;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.answer);
    bool heldWhileAsking = false;
    bool gateClosed = false;
    const bool result = host.AskToStop([&] {
      gateClosed = host.QuestionOpen();
      // A worker already past the gate finishes that one round (at most one step), then
      // waits at the gate however long the question stays open.
      const int before = progress.load();
      std::this_thread::sleep_for(150ms);
      heldWhileAsking = progress.load() - before <= 1;
      // A second request while the question is on screen leaves the decision to it.
      EXPECT_FALSE(host.AskToStop([] { return true; }));
      return c.answer;
    });
    EXPECT_TRUE(gateClosed);
    EXPECT_TRUE(heldWhileAsking);
    EXPECT_EQ(result, c.stopAfter);
    EXPECT_EQ(host.StopRequested(), c.stopAfter);
    EXPECT_FALSE(host.QuestionOpen());
    if (!c.stopAfter) {
      const int now = progress.load();
      EXPECT_TRUE(SpinUntil([&] { return progress.load() > now + 10; })) << "the run goes on after no";
    }
  }
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_EQ(checksAfterStop.load(), 1);
  // Nothing runs any more: nothing is asked.
  EXPECT_TRUE(host.AskToStop([] {
    ADD_FAILURE() << "asked after the run ended";
    return false;
  }));
}

TEST(RunHost, ARunEndsOnlyAfterTheOpenQuestionWasAnswered) {
  CRunHost host;
  std::atomic<bool> finish{false};
  int ended = 0;
  ASSERT_TRUE(host.Start([&](ol::StopToken) { SpinUntil([&] { return finish.load(); }); }, [&] { ++ended; }));
  bool busyThroughout = true;
  host.AskToStop([&] {
    finish = true;  // the body returns while the operator is still being asked
    std::this_thread::sleep_for(100ms);
    busyThroughout = host.Busy();
    return true;
  });
  EXPECT_TRUE(busyThroughout) << "a yes must never land on a run that is already gone";
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_EQ(ended, 1);
}

TEST(RunHost, StopWithoutAskingWakesAWaitingWorkerAtOnce) {
  CRunHost host;
  std::atomic<bool> waiting{false};
  std::atomic<bool> woken{false};
  ASSERT_TRUE(host.Start([&](ol::StopToken token) {
    waiting = true;
    woken = WaitForStop(token, 10000);  // a read with a long time-out
  }));
  ASSERT_TRUE(SpinUntil([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);
  QElapsedTimer clock;
  clock.start();
  host.RequestStop();
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_LT(clock.elapsed(), 200);
  EXPECT_TRUE(woken.load());

  // The next run starts with the stop cleared and the wake descriptor quiet again.
  std::atomic<bool> stoppedAtStart{true};
  ASSERT_TRUE(host.Start([&](ol::StopToken token) { stoppedAtStart = WaitForStop(token, 0); }));
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_FALSE(stoppedAtStart.load());
}

TEST(RunHost, BoundedWaitOnTheUiThreadKeepsEventsFlowing) {
  CRunHost host;
  std::atomic<bool> release{false};
  ASSERT_TRUE(host.Start([&](ol::StopToken) {
    // A worker that does not honour the stop for a while.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }));
  host.RequestStop();

  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(host.WaitIdle(100));
  const qint64 waited = clock.elapsed();
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 1000);
  EXPECT_GT(ticks, 3) << "the UI thread's timers ran during the wait";

  QTimer::singleShot(50, [&] { release = true; });  // released from within the wait's own events
  EXPECT_TRUE(host.WaitIdle(-1));
  EXPECT_FALSE(host.Busy());
}

TEST(RunHost, AWorkerThatThrowsEndsItsRunWithATextAndTheEnd) {
  CRunHost host;
  std::vector<std::string> texts;
  int ended = 0;
  host.OnFailure([&](const std::string& text) { texts.push_back(text); });
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    texts.clear();
    ended = 0;
    ASSERT_TRUE(host.Start(
        [kind](ol::StopToken) {
          if (kind == 0) throw std::runtime_error("bad image size");
          throw 42;
        },
        [&] { ++ended; }));
    ASSERT_TRUE(host.WaitIdle(5000));
    EXPECT_EQ(ended, 1) << "the page's controls come back";
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(kind == 0 ? "bad image size" : "unknown error"), std::string::npos) << texts[0];
  }
  // The host is usable again.
  bool ran = false;
  ASSERT_TRUE(host.Start([&](ol::StopToken) { ran = true; }));
  ASSERT_TRUE(host.WaitIdle(5000));
  EXPECT_TRUE(ran);
}

TEST(RunHost, DestructorStopsAndWaitsWithoutDeliveringTheEnd) {
  std::atomic<bool> woken{false};
  std::atomic<bool> bodyDone{false};
  int ended = 0;
  QElapsedTimer clock;
  {
    auto host = std::make_unique<CRunHost>();
    ASSERT_TRUE(host->Start(
        [&](ol::StopToken token) {
          woken = WaitForStop(token, 10000);
          bodyDone = true;
        },
        [&] { ++ended; }));
    std::this_thread::sleep_for(20ms);
    clock.start();
    host.reset();
  }
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_TRUE(woken.load());
  EXPECT_TRUE(bodyDone.load()) << "the worker ended before the host was gone";
  QApplication::processEvents();
  EXPECT_EQ(ended, 0) << "nothing queued reaches a host that is gone";
}

TEST(RunHost, ShutdownOpensTheGateForAWorkerWaitingThere) {
  CRunHost host;
  std::atomic<bool> atGate{false};
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(host.Start([&](ol::StopToken) {
    SpinUntil([&] { return host.QuestionOpen(); });
    atGate = true;
    sawStop = host.Checkpoint();
  }));
  // The owner goes away while its question is still on screen.
  host.AskToStop([&] {
    SpinUntil([&] { return atGate.load(); });
    std::this_thread::sleep_for(20ms);
    host.Shutdown();
    EXPECT_FALSE(host.Busy());
    return false;
  });
  EXPECT_TRUE(sawStop.load()) << "the worker passed the gate and saw the stop";
}

}  // namespace
