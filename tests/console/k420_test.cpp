/*
 * Tests entering the K420 test mode and the burn-then-test sequence against the simulated K420
 * board on a pty. SetUp starts the board model, opens and sets up a SerialComm on its slave path,
 * and gives the port the fixture's stop token; append_ gathers every text the code under test
 * reports. The board's faults choose the attempt at which it echoes, or keep it silent, and the
 * hooks replace the burn and the history write.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "console/K420Check.h"
#include "serial/SerialComm.h"
#include "sim/K420Model.h"

using namespace ol;
using namespace ol::console;

namespace {

class K420Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(board_.Start(&error)) << error;
    port_.SetDevicePath(board_.SlavePath());
    // Open and Setup return nonzero on success.
    ASSERT_NE(port_.Open(), 0);
    ASSERT_NE(port_.Setup(), 0);
    // With the token on the port, a read blocked in the port ends when the test requests a stop.
    port_.SetStopToken(stop_.Token());
  }
  sim::K420Model board_{sim::SimPortOptions{}};
  SerialComm port_;
  StopSource stop_;
  std::string text_;
  // Tests compare the whole gathered text, so its exact order and line ends matter.
  AppendFn append_ = [this](const std::string& t) { text_ += t; };
};

TEST_F(K420Test, EchoAtTheLastCountedAttemptStillEntersTestMode) {
  // The echo comes on the last attempt that is still counted, so entry must succeed.
  board_.SetFault(sim::K420Model::kFaultEchoAt, kK420MaxAttempts);
  auto entry = EnterK420TestMode(port_, stop_.Token());
  EXPECT_TRUE(entry.ok);
  EXPECT_EQ(entry.attempts, 5000);
  // The board's own test output follows on the same open port.
  uint8_t buf[64] = {};
  // The expected output must fit in the 64-byte buffer; up to 2000 ms are allowed for it.
  auto r = port_.Read(buf, std::strlen(sim::K420Model::kBoardTestOutput), 2000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), sim::K420Model::kBoardTestOutput);
}

TEST_F(K420Test, EchoOneAttemptLaterIsAFailure) {
  board_.SetFault(sim::K420Model::kFaultEchoAt, kK420MaxAttempts + 1);
  EXPECT_FALSE(K420TestModeEntry(port_, stop_.Token(), append_));
  EXPECT_EQ(text_, "K420无法进入测试模式");
  // The pause lets the board take in anything still on the line before its attempts are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(board_.Attempts(), kK420MaxAttempts);  // no attempt beyond those that count
  EXPECT_FALSE(board_.InTestMode());
}

TEST_F(K420Test, SilentBoardStopsAtOnce) {
  // A silent board never echoes; only the stop at 500 ms can end the attempts, and at 200 ms each
  // at least two are made by then.
  board_.SetFault(sim::K420Model::kFaultSilent, 1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto entry = EnterK420TestMode(port_, stop_.Token());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_FALSE(entry.ok);
  EXPECT_LT(ms, 1500);
  EXPECT_GE(entry.attempts, 2);  // 200 ms each
}

TEST_F(K420Test, BurnRepeatedUntilItSucceedsThenTestMode) {
  // The echo on the third attempt pairs with a burn that succeeds on its third call; each failed
  // burn adds one abnormal-end line.
  board_.SetFault(sim::K420Model::kFaultEchoAt, 3);
  int burns = 0;
  bool logWritten = true;
  K420Hooks hooks;
  hooks.burnTicked = true;
  hooks.burn = [&](Port& p, const StopToken&) {
    EXPECT_EQ(&p, &port_);
    return ++burns == 3;
  };
  hooks.writeHistory = [&] { return logWritten; };
  EXPECT_TRUE(K420BurnAndTest(port_, stop_.Token(), append_, hooks));
  EXPECT_EQ(burns, 3);
  EXPECT_EQ(text_, "下载流程非正常结束!\r\n下载流程非正常结束!\r\n软件下载成功!\r\n");
  EXPECT_TRUE(port_.IsOpen());

  // Without the box ticked: no burn; a log that cannot be written is said; a board that
  // never echoes fails the sequence.
  text_.clear();
  // Both faults at 0 leave a board that never echoes.
  board_.SetFault(sim::K420Model::kFaultEchoAt, 0);
  board_.SetFault(sim::K420Model::kFaultSilent, 0);
  logWritten = false;
  hooks.burn = [&](Port&, const StopToken&) { return true; };
  K420Hooks unticked = hooks;
  unticked.burnTicked = false;
  // Unticked, the burn hook is never called, and the failed entry is the only text.
  EXPECT_FALSE(K420BurnAndTest(port_, stop_.Token(), append_, unticked));
  EXPECT_EQ(text_, "K420无法进入测试模式");
  text_.clear();
  // The board may still be reading the last run's commands: count from where it settles,
  // so the echo answers the next run's first attempt and not a stale one.
  long settled = board_.Attempts();
  // Polls every 100 ms for up to 5 s until the attempt count stops changing.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = board_.Attempts();
    if (now == settled) break;
    settled = now;
  }
  board_.SetFault(sim::K420Model::kFaultEchoAt, settled + 1);
  EXPECT_TRUE(K420BurnAndTest(port_, stop_.Token(), append_, hooks));
  // The log hook returns false here, so its failure line follows the success line.
  EXPECT_EQ(text_, "软件下载成功!\r\n记录LOG文件失败!\r\n");
}

TEST_F(K420Test, StopDuringRepeatedBurns) {
  K420Hooks hooks;
  hooks.burnTicked = true;
  // Every burn fails, so only the stop at 350 ms ends the repeats.
  hooks.burn = [&](Port&, const StopToken&) { return false; };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    stop_.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(K420BurnAndTest(port_, stop_.Token(), append_, hooks));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_LT(ms, 1500);
  // A stop during the burns is not reported as a failed test-mode entry.
  EXPECT_EQ(text_.find("K420无法进入测试模式"), std::string::npos);
  EXPECT_NE(text_.find("下载流程非正常结束!\r\n"), std::string::npos);
}

}  // namespace
