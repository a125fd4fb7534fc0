/*
 * These tests cover the USB echo test: the rate and hex-dump formatting, whole runs against a
 * simulated echo device, and the command-line run. For each run, the fixture starts the simulated
 * device, opens a serial port on its slave path, and ties that port to the shared stop source. The
 * test itself runs on another thread with a fixed seed. Faults set on the device before the run
 * choose how it ends: completed cycles, overflow, repeated errors or a stop. The tests then check
 * both the result counters and the bytes the device received.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "console/BoardTestRecorder.h"
#include "console/UsbTest.h"
#include "serial/SerialComm.h"
#include "sim/UsbEchoModel.h"

using namespace ol;
using namespace ol::console;

namespace {

// The rate is computed from twice the byte count over whole milliseconds of the second argument,
// with a minimum of 1 ms. Example: 4096 at 2999 counts as 2 ms, so 8192 / 2 = 4096 per ms, and
// 4096 × 1000 / 1024 = 4000 KB/s.
TEST(UsbTestFormat, RateAndDump) {
  EXPECT_EQ(UsbRateKBps(4096, 0), 8000u);     // under 1 ms counts as 1 ms
  EXPECT_EQ(UsbRateKBps(4096, 999), 8000u);
  EXPECT_EQ(UsbRateKBps(4096, 2999), 4000u);  // 2 ms
  EXPECT_EQ(UsbRateKBps(1, 1000), 1u);        // 2/1 = 2, 2000/1024 = 1
  EXPECT_EQ(UsbRateKBps(1, 3000), 0u);        // 2/3 = 0

  // The bytes are 0, 10, 20 and so on, so byte 25 is 250 and dumps as "fa".
  std::vector<uint8_t> bytes(26);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 10);
  // Each row starts with six spaces, each byte is written as two hex digits and a space, and each
  // row ends in CRLF. An empty dump is still one indented row.
  EXPECT_EQ(UsbHexDump(bytes.data(), 0), "      \r\n");
  EXPECT_EQ(UsbHexDump(bytes.data(), 2), "      00 0a \r\n");
  std::string row;
  for (int i = 0; i < 25; ++i) {
    char c[4];
    std::snprintf(c, sizeof c, "%02x ", (i * 10) & 0xFF);
    row += c;
  }
  // A row holds 25 bytes. Exactly 25 bytes still leaves an empty indented row after the full one,
  // and a 26th byte lands alone on the second row.
  EXPECT_EQ(UsbHexDump(bytes.data(), 25), "      " + row + "\r\n      \r\n");
  EXPECT_EQ(UsbHexDump(bytes.data(), 26), "      " + row + "\r\n      fa \r\n");
}

class UsbTestRun : public ::testing::Test {
 protected:
  // Open, Setup and SetLine return nonzero on success. The stop token is set on the port so a stop
  // request can also cut short waits on the port, not only the test loop.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(device_.Start(&error)) << error;
    port_.deviceName = device_.SlavePath();
    ASSERT_NE(port_.Open(), 0);
    ASSERT_NE(port_.Setup(), 0);
    ASSERT_NE(port_.SetLine(115200), 0);
    port_.SetStopToken(stop_.Token());
  }
  // The fixed seed makes the random block lengths repeat from run to run. If the test thread is
  // still running after 30 s, a stop is requested so that f.get() cannot block forever.
  UsbTestResult Run(UsbTestOptions options) {
    options.seeded = true;
    options.seed = 7;
    auto f = std::async(std::launch::async, [&] { return RunUsbTest(port_, view_, stop_.Token(), options); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stop_.RequestStop();
      ADD_FAILURE() << "the USB test did not end";
    }
    return f.get();
  }

  sim::UsbEchoModel device_{sim::SimPortOptions{}};
  SerialComm port_;
  StopSource stop_;
  test::BoardTestRecorder view_;
};

// The run ends after 8 cycles, all passed, and closes the port afterwards. The text begins with
// the handshake lines and the first cycle's length, and ends with the closing line.
TEST_F(UsbTestRun, CyclesEchoedAndExitSent) {
  device_.SetFault(sim::UsbEchoModel::kFaultHandshakeAfter, 2);  // the third 'X' is answered
  auto r = Run({.maxCycles = 8});
  EXPECT_TRUE(r.handshake);
  EXPECT_EQ(r.end, UsbTestEnd::CyclesDone);
  EXPECT_EQ(r.cycles, 8);
  EXPECT_EQ(r.passed, 8);
  EXPECT_EQ(r.errors, 0);
  EXPECT_FALSE(port_.IsOpen());
  auto text = view_.Text();
  EXPECT_EQ(text.rfind("等待握手..\r\n\n握手成功!\n\r\n正在进行第 0 次测试\r\n发送长度(", 0), 0u) << text;
  EXPECT_NE(text.find("正在进行第 7 次测试"), std::string::npos);
  EXPECT_NE(text.find("数据接收成功! 速率:"), std::string::npos);
  const std::string end = "\n本次测试结束!\n";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  ASSERT_EQ(view_.Status().size(), 7u);  // from the second cycle on
  EXPECT_EQ(view_.Status()[0].rfind("速率:", 0), 0u);
  EXPECT_NE(view_.Status()[0].find("K(Byte/s)  错误:0(次)"), std::string::npos);

  // Every length within 1..4096, announced low byte first; 4096 is the common one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(device_.GotExit());
  auto lengths = device_.Lengths();
  ASSERT_EQ(lengths.size(), 8u);
  for (auto n : lengths) EXPECT_TRUE(n >= 1 && n <= 4096) << n;
  EXPECT_GE(std::count(lengths.begin(), lengths.end(), 4096u), 1);
  // The length follows 'Q' in four bytes, low byte first; 4096 goes out as 00 10 00 00. The
  // received stream ends with "EXIT".
  auto rx = device_.Received();
  auto q = std::find(rx.begin(), rx.end(), 'Q');
  ASSERT_GE(rx.end() - q, 5);
  std::vector<uint8_t> first(q + 1, q + 5);
  uint32_t n0 = lengths[0];
  EXPECT_EQ(first, (std::vector<uint8_t>{uint8_t(n0), uint8_t(n0 >> 8), 0, 0}));
  if (n0 == 4096) EXPECT_EQ(first, (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(rx.end() - 4, rx.end()), (std::vector<uint8_t>{'E', 'X', 'I', 'T'}));
}

// An overflow in cycle 2 ends the run after one passed cycle. It is counted neither as an error
// nor followed by "EXIT".
TEST_F(UsbTestRun, OverflowEndsWithoutAnError) {
  device_.SetFault(sim::UsbEchoModel::kFaultOverflowAt, 2);
  auto r = Run({});
  EXPECT_EQ(r.end, UsbTestEnd::Overflow);
  EXPECT_EQ(r.cycles, 2);
  EXPECT_EQ(r.passed, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_FALSE(device_.GotExit());
}

TEST_F(UsbTestRun, ThreeConsecutiveErrorsEndTheTest) {
  // Cycle 1 passes, 2 gets "NO", 3 and 4 come back changed: three in a row.
  device_.SetFault(sim::UsbEchoModel::kFaultNoOkAt, 2);
  device_.SetFault(sim::UsbEchoModel::kFaultCorruptFrom, 3);
  device_.SetFault(sim::UsbEchoModel::kFaultCorruptCount, 100);
  auto r = Run({});
  EXPECT_EQ(r.end, UsbTestEnd::TooManyErrors);
  EXPECT_EQ(r.errors, 3);
  EXPECT_EQ(r.passed, 1);
  EXPECT_EQ(r.cycles, 5);  // the fifth cycle starts, shows the status and ends
  auto text = view_.Text();
  // The "NO" reply appears as a hex dump of its bytes after the missing-OK line. The changed
  // blocks show both what was sent and what came back.
  EXPECT_NE(text.find("未收到OK!\n 4e 4f"), std::string::npos) << text;
  EXPECT_NE(text.find("接收数据错误!\n发送数据: (长度="), std::string::npos);
  EXPECT_NE(text.find("收到数据: (长度="), std::string::npos);
  EXPECT_NE(view_.Status().back().find("错误:3(次)"), std::string::npos) << view_.Status().back();
}

// A Stop in the middle of a cycle (here while the device thinks before its "OK"): the
// cycle runs to its end, so the "EXIT" reaches the device while it waits for a length, not
// as part of the block it is about to read.
TEST_F(UsbTestRun, StopInsideACycleStillReachesTheDeviceAsExit) {
  // The device delays its "OK" by 400 ms, and the stop comes at 300 ms, so the stop arrives inside
  // that cycle.
  device_.SetFault(sim::UsbEchoModel::kFaultOkDelayMs, 400);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.RequestStop();
  });
  auto r = Run({});
  stopper.join();
  EXPECT_EQ(r.end, UsbTestEnd::Stopped);
  EXPECT_EQ(r.errors, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!device_.GotExit() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(device_.GotExit());
}

// Without faults, a stop at 300 ms must end the run in under 3 s and still deliver "EXIT".
TEST_F(UsbTestRun, StopSendsExitPromptly) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Run({});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_EQ(r.end, UsbTestEnd::Stopped);
  EXPECT_LT(ms, 3000);
  // The device reads the "EXIT" on its own thread: wait for it, with a deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!device_.GotExit() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(device_.GotExit());
}

}  // namespace

#include "platform/ChildProcess.h"
#include "tests/support/ChildProcess.h"

namespace {

// The command-line tool is run as a child process for 3 quiet cycles. It must exit with 0, print
// the handshake and the last cycle, print the summary counts, and leave "EXIT" with the device.
TEST(UsbTestCli, CyclesThenExit) {
  sim::UsbEchoModel device{sim::SimPortOptions{}};
  ASSERT_TRUE(device.Start());
  auto run = RunChild({test::BuiltProgram("orchardline-cli"), "usbtest", "--quiet", "--port", device.SlavePath(),
                       "--cycles", "3"},
                      1 << 16, 20000);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("握手成功!"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("正在进行第 2 次测试"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("cycles 3, passed 3, errors 0"), std::string::npos) << run.output;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(device.GotExit());
}

}  // namespace
