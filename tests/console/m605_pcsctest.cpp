// M605 time setting through the real pcscd with the virtual reader and the simulated M605.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "console/M605Time.h"
#include "platform/Pcsc.h"
#include "sim/M605CardModel.h"
#include "platform/ChildProcess.h"
#include "tests/serialno/PcscLock.h"
#include "tests/support/PcscCards.h"
#include "tests/support/ChildProcess.h"

namespace ol::console {
namespace {

using sim::M605CardModel;
using sim::M605Record;

class M605Pcsc : public ::testing::Test {
 protected:
  // Waiting up to 5000 ms for no card keeps a card model from an earlier test from answering this
  // one.
  void SetUp() override { ASSERT_TRUE(test::WaitNoCard(5000)) << "a card of an earlier test is still present"; }
  // RunM605Time runs on another thread; if it is not done within limitS seconds, a stop is
  // requested and a failure is added, and f.get then waits for the run to end, so the referenced
  // options stay alive.
  M605TimeResult Run(M605TimeOptions options, int limitS = 20) {
    auto f = std::async(std::launch::async, [&] {
      return RunM605Time([&](const std::string& t) {
        // The callback runs on the worker thread while Text reads from the test thread, so both
        // take mu_.
        std::lock_guard<std::mutex> lock(mu_);
        text_ += t;
      }, stop_.Token(), options);
    });
    if (f.wait_for(std::chrono::seconds(limitS)) != std::future_status::ready) {
      stop_.RequestStop();
      ADD_FAILURE() << "the M605 run did not end";
    }
    return f.get();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  StopSource stop_;
  std::mutex mu_;
  std::string text_;
};

TEST_F(M605Pcsc, TerminalSetAndSetAgainWhileItStays) {
  M605CardModel card(sim::kVpcdFirstPort);
  card.Start();
  ASSERT_TRUE(card.WaitConnected(5000));
  auto t0 = std::chrono::steady_clock::now();
  // The card stays present, so both allowed terminals are served by the same card.
  auto r = Run({.maxTerminals = 2});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  card.Stop();
  EXPECT_EQ(r.served, 2);
  EXPECT_EQ(r.succeeded, 2);
  // The minimum is 1000 + 200 + 500 = 1700 ms.
  EXPECT_GE(ms, 1000 + 200 + 500);  // the first poll, the pause after a terminal, the next poll
  auto records = card.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.kind, M605Record::kTime);
    EXPECT_TRUE(rec.ok);
    EXPECT_EQ(rec.text.size(), 14u);
  }
  auto commands = card.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(std::string(commands[0].begin(), commands[0].end()), "@SetTime");
  // The first command is the request; the second, 15 bytes long, carries the time.
  EXPECT_EQ(commands[1].size(), 15u);
  auto text = Text();
  EXPECT_EQ(text.find("握手失败"), std::string::npos) << text;
  size_t first = text.find("\r\n设置成功!");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("\r\n设置成功!", first + 1), std::string::npos);
  // The text must begin with the separator line and the PC date and time.
  EXPECT_EQ(text.rfind("\r\n=================================\r\nPC日期和时间: ", 0), 0u) << text;
}

TEST_F(M605Pcsc, EndWithAnExtraByteFails) {
  M605CardModel card(sim::kVpcdFirstPort);
  // The card adds one byte after its end reply, which must make the setting fail.
  card.SetFault(M605CardModel::kFaultEndExtra, 1);
  card.Start();
  ASSERT_TRUE(card.WaitConnected(5000));
  // A 300 ms first poll shortens the test.
  auto r = Run({.maxTerminals = 1, .firstPollMs = 300});
  card.Stop();
  EXPECT_EQ(r.served, 1);
  EXPECT_EQ(r.succeeded, 0);
  EXPECT_NE(Text().find("接收错误 (END)\r\n设置失败!"), std::string::npos) << Text();
}

// Without a card the run writes no text and ends only through the stop at 1500 ms.
TEST_F(M605Pcsc, NoTerminalPollsQuietlyUntilStop) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop_.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Run({.firstPollMs = 200});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_EQ(r.served, 0);
  EXPECT_EQ(Text(), "");
  // The run must end within 1000 ms of the stop.
  EXPECT_LT(ms, 1500 + 1000);
}

TEST_F(M605Pcsc, CommandLineSetsOneTerminal) {
  M605CardModel card(sim::kVpcdFirstPort);
  card.Start();
  ASSERT_TRUE(card.WaitConnected(5000));
  // The --quiet run of the command-line program must set exactly one terminal and exit with 0.
  auto run = RunChild({test::BuiltProgram("orchardline-cli"), "m605-time", "--quiet"}, 1 << 16, 20000);
  card.Stop();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\n设置成功!\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1 of 1 terminals set"), std::string::npos) << run.output;
  EXPECT_EQ(card.Records().size(), 1u);
}

}  // namespace
}  // namespace ol::console
