/*
 * Runs RunBoardTest against a simulated card reader reached through its SlavePath, and checks the
 * step text, the text shown in red, the questions asked and the command numbers the model
 * received. The fixture starts the model in SetUp. It runs each test on another thread so that a
 * hung run can be stopped rather than block the suite. The fault cases set one model fault at a
 * time and check after which step the failure is reported. The last test drives the built
 * command-line program against the same model and checks its output and exit code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "console/BoardTest.h"
#include "console/BoardTestRecorder.h"
#include "serial/SerialComm.h"
#include "sim/CardReaderModel.h"

using namespace ol;
using namespace ol::console;
using Model = ol::sim::CardReaderModel;

namespace {

class BoardTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(device_.Start(&error)) << error;
  }
  BoardTestResult Run() {
    auto f = std::async(std::launch::async, [&] { return RunBoardTest(device_.SlavePath(), view_, stop_.Token()); });
    // After 30 s without a result, stop is requested and the failure recorded. f.get() below still
    // waits for RunBoardTest to return on that stop.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stop_.RequestStop();
      ADD_FAILURE() << "the board test did not end";
    }
    return f.get();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Model device_{sim::SimPortOptions{}};
  StopSource stop_;
  test::BoardTestRecorder view_;
};

TEST_F(BoardTestRun, TwoDevicesPassThenCancel) {
  // The first true answer tests another device and the false one ends the run, giving two passed
  // devices.
  view_.Answer({true, false});
  auto r = Run();
  EXPECT_TRUE(r.portOpened);
  EXPECT_EQ(r.passed, 2);
  EXPECT_EQ(r.failed, 0);
  const std::string cycle = std::string("1.切换为读卡器状态:\r\n2.获取读卡器的信息:\r\nBOOT软件版本:") + Model::kBootVersion +
                            "\r\n出厂预装版本:" + Model::kFactoryVersion +
                            "\r\n3.改变读卡器默认上电虚拟设备到PINPAD:\r\n4.切换Pinpad的速率:\r\n5.获取Pinpad版本信息:" +
                            Model::kPinpadVersion + "\r\n";
  // The two cycles are separated by one empty line, and the end text follows the second cycle
  // directly.
  EXPECT_EQ(view_.Text(), cycle + "\r\n" + cycle + "测试结束!\r\n");
  EXPECT_EQ(view_.Questions(), (std::vector<BoardQuestion>{BoardQuestion::Passed, BoardQuestion::Passed}));
  // The 115200 rate command went unanswered (the model's PIN pad listens at 28800).
  EXPECT_EQ(device_.Commands(), (std::vector<int>{1, 2, 3, 4, 7, 5, 6, 1, 2, 3, 4, 7, 5, 6}));
  // Passing devices put nothing in red.
  EXPECT_EQ(view_.RedText(), "");
}

TEST_F(BoardTestRun, FrameTailsAndFaultyAnswers) {
  struct Case {
    const char* fault;
    long value;
    bool passes;
    const char* lastStep;  // the last step text shown on failure
  } cases[] = {
      {Model::kFaultFrameTail, 1, true, nullptr},   // check byte wrong, end byte 03
      {Model::kFaultFrameTail, 2, true, nullptr},   // check byte right, end byte not 03
      {Model::kFaultFrameTail, 3, false, "1.切换为读卡器状态:\r\n"},
      {Model::kFaultReaderModeByte, 1, false, "1.切换为读卡器状态:\r\n"},
      {Model::kFaultAck4a, 1, true, nullptr},
      {Model::kFaultDefaultZeros, 1, true, nullptr},  // refused frame, data 00 00
      {Model::kFaultShortFactory, 1, false, "BOOT软件版本:"},
      {Model::kFaultSilentStep, 2, false, "2.获取读卡器的信息:\r\n\r\n"},
      {Model::kFaultSilentStep, 5, false, "4.切换Pinpad的速率:\r\n"},
      {Model::kFaultSilentStep, 6, false, "5.获取Pinpad版本信息:\r\n"},
  };
  for (const auto& c : cases) {
    // The model is shared by every case, so the last case's fault is cleared before this case's
    // single fault is set. A fresh recorder has no answers, so each run tests one device.
    device_.ClearFaults();
    device_.SetFault(c.fault, c.value);
    test::BoardTestRecorder view;
    StopSource stop;
    auto r = RunBoardTest(device_.SlavePath(), view, stop.Token());  // Cancel at the first question
    std::string where = std::string(c.fault) + "=" + std::to_string(c.value);
    // The shown text is printed on failure to show where the run stopped.
    EXPECT_EQ(r.passed, c.passes ? 1 : 0) << where << "\n" << view.Text();
    EXPECT_EQ(r.failed, c.passes ? 0 : 1) << where;
    if (!c.passes) {
      EXPECT_NE(view.Text().find(c.lastStep), std::string::npos) << where << "\n" << view.Text();
      EXPECT_EQ(view.RedText(), "失败，设备通信异常!\r\n") << where;
      EXPECT_EQ(view.Questions(), std::vector<BoardQuestion>{BoardQuestion::Failed}) << where;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the model finish its answers
  }
}

TEST_F(BoardTestRun, FailedDeviceTestedAgainOnOk) {
  device_.SetFault(Model::kFaultSilentStep, 1);
  // With kFaultSilentTimes at 1 the silence at step 1 happens only once. The retest after the true
  // answer therefore passes, and the false answer to Passed ends the run.
  device_.SetFault(Model::kFaultSilentTimes, 1);
  view_.Answer({true, false});
  auto r = Run();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.passed, 1);
  auto text = view_.Text();
  // rfind with position 0 only matches at the start. The text must begin with the failure, an
  // empty line, then a fresh cycle that reaches step 2.
  EXPECT_EQ(text.rfind("1.切换为读卡器状态:\r\n失败，设备通信异常!\r\n\r\n1.切换为读卡器状态:\r\n2.", 0), 0u) << text;
  EXPECT_EQ(view_.Questions(), (std::vector<BoardQuestion>{BoardQuestion::Failed, BoardQuestion::Passed}));
}

TEST_F(BoardTestRun, UnopenablePortAndStop) {
  test::BoardTestRecorder view;
  // A path that cannot be opened reports the failure in red, still shows the end text, and leaves
  // portOpened false.
  auto r = RunBoardTest("/dev/nonexistent-port", view, stop_.Token());
  EXPECT_FALSE(r.portOpened);
  EXPECT_EQ(view.RedText(), "串口打开失败!\r\n");
  EXPECT_EQ(view.Text(), "串口打开失败!\r\n测试结束!\r\n");

  // A silent device, every failure answered "test again": only the stop ends the run.
  device_.SetFault(Model::kFaultSilentStep, 1);
  view_.Answer({true, true, true, true, true, true, true, true, true, true});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop_.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = Run();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_GE(s.failed, 1);
  // The run must end within a second of the stop requested at 1.5 s, timed from just before Run.
  EXPECT_LT(ms, 1500 + 1000);
  auto text = view_.Text();
  // The end text is still the last thing shown when the run ends on a stop.
  EXPECT_EQ(text.substr(text.size() - std::string("测试结束!\r\n").size()), "测试结束!\r\n");
}

}  // namespace

#include "platform/ChildProcess.h"
#include "tests/support/ChildProcess.h"

namespace {

TEST(BoardTestCli, TwoDevicesPassAndAFailureEnds) {
  sim::CardReaderModel device{sim::SimPortOptions{}};
  ASSERT_TRUE(device.Start());
  // Here the program prints "\n" where the view got "\r\n", and after the end text it adds a
  // summary of devices passed.
  auto run = RunChild({test::BuiltProgram("orchardline-cli"), "boardtest", "--quiet", "--port", device.SlavePath(),
                       "--count", "2"},
                      1 << 16, 20000);
  EXPECT_EQ(run.status, ChildRun::Status::Exited);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("5.获取Pinpad版本信息:PINPAD K420R V2.3\n\n1.切换为读卡器状态:"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("测试结束!\n2 of 2 devices passed"), std::string::npos) << run.output;

  // With step 6 silent the device fails at the PIN pad version step, and the program exits with 1.
  device.SetFault(sim::CardReaderModel::kFaultSilentStep, 6);
  auto bad = RunChild({test::BuiltProgram("orchardline-cli"), "boardtest", "--quiet", "--port", device.SlavePath()},
                      1 << 16, 20000);
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  EXPECT_NE(bad.output.find("失败，设备通信异常!"), std::string::npos) << bad.output;
}

}  // namespace
