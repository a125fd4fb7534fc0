// The console connection on a real pty: start refusals, the terminal's text, keys sent
// through, '3' during the download offer starting the configuration download instead of
// being sent, Stop ending a hand-over wait within its bound, and a vanished port ending a
// connection that does not wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/SetTimeThread.h"
#include "platform/DataDir.h"
#include "sim/EchoModel.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/platform/pty_helper.h"

using namespace ol::console;
using namespace oltest;
using Clock = std::chrono::steady_clock;

TEST(ConsoleWorker, StartRefusesPortsThatCannotOpen) {
  RecordingConsole view;
  ConfigFiles files;
  for (const char* name : {"", "COM0", "COM1025", "/dev/no-such-console"}) {
    SCOPED_TRACE(name);
    SetTimeThread conn(view, files, {});
    std::string why;
    EXPECT_FALSE(conn.Start({name, ConsoleMode::Console, false}, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(conn.Running());
    EXPECT_TRUE(conn.Stop());
  }
}

TEST(ConsoleWorker, TextKeysAndTheDownloadOffer) {
  ol::test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RecordingConsole view;
  ConfigFiles files;
  SetTimeThread conn(view, files, {});
  ASSERT_TRUE(conn.Start({pty.slave(), ConsoleMode::Console, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker opens the port
  ASSERT_TRUE(pty.Send(B("hello\r\n")));
  EXPECT_TRUE(WaitUntil([&] { return view.Text() == "hello\r\n"; })) << view.Text();

  EXPECT_TRUE(conn.SendKey('a'));
  EXPECT_EQ(pty.Receive(1), B("a"));
  EXPECT_TRUE(conn.SendConsoleRequest());
  EXPECT_EQ(pty.Receive(1), Bytes{0xB0});

  ASSERT_TRUE(pty.Send(B("-Download Config  0:Exit\r\n")));
  ASSERT_TRUE(WaitUntil([&] { return conn.DownloadOffered(); }));
  // '3' now starts the configuration download; with no table chosen it leaves the menu.
  EXPECT_TRUE(conn.SendKey('3'));
  EXPECT_EQ(pty.Receive(1, 2000), B("0"));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(view.m);  // the worker adds to it on its own thread
    return view.asked.size() == 1;
  }));
  EXPECT_TRUE(conn.Stop());
}

TEST(ConsoleWorker, StopEndsAHandOverWaitWithinItsBound) {
  ol::test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RecordingConsole view;
  ConfigFiles files;
  ConsoleDrivers drivers;
  std::atomic<bool> lent{false};
  drivers.serialHandOver = [&](ol::Port&) {
    lent = true;
    return true;  // the serial number page never ends it
  };
  SetTimeThread conn(view, files, drivers);
  ASSERT_TRUE(conn.Start({pty.slave(), ConsoleMode::Console, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pty.Send(B("@SetSerial")));
  ASSERT_TRUE(WaitUntil([&] { return lent.load(); }));
  const auto t0 = Clock::now();
  EXPECT_TRUE(conn.Stop(1000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::printf("stop during the hand-over wait: %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 1000);
}

TEST(ConsoleWorker, VanishedPortEndsAConnectionThatDoesNotWait) {
  auto pty = std::make_unique<ol::test::PtyPair>();
  ASSERT_TRUE(pty->ok());
  RecordingConsole view;
  ConfigFiles files;
  SetTimeThread conn(view, files, {});
  ASSERT_TRUE(conn.Start({pty->slave(), ConsoleMode::Console, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pty->ReleaseSlave();
  pty->CloseMaster();
  EXPECT_TRUE(WaitUntil([&] { return conn.Ended(); }, 3000));
  EXPECT_TRUE(conn.Stop());
}

TEST(ConsoleWorker, TestComFindsThePortThatEchoes) {
  ol::test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ol::sim::EchoModel echo({});
  std::string err;
  ASSERT_TRUE(echo.Start(&err)) << err;
  ol::sim::EchoModel silent({});
  silent.SetFault(ol::sim::EchoModel::kFaultSilent, 1);
  ASSERT_TRUE(silent.Start(&err)) << err;
  RecordingConsole view;
  ConfigFiles files;
  ConsoleDrivers drivers;
  // The console's own port cannot be opened a second time and is passed over.
  drivers.listSerialPorts = [&] {
    return std::vector<std::string>{"COM0", pty.slave(), silent.SlavePath(), echo.SlavePath()};
  };
  SetTimeThread conn(view, files, drivers);
  ASSERT_TRUE(conn.Start({pty.slave(), ConsoleMode::Console, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pty.Send(B("@TESTCOM")));
  EXPECT_EQ(pty.Receive(8, 1000), B("@TESTCOM"));
  ASSERT_TRUE(pty.Send(B("OK")));
  EXPECT_EQ(pty.Receive(5, 3000), B("RIGHT"));
  EXPECT_EQ(silent.Received(), (Bytes{0x55, 0xAA}));
  EXPECT_TRUE(conn.Stop());
}

TEST(ConsoleWorker, ReopensAUsbPortThatComesBack) {
  TempFiles home;
  setenv("ORCHARDLINE_HOME", home.dir.c_str(), 1);
  ol::ResetAppDirectoryCache();
  ol::sim::SimPortOptions opts;
  opts.com = 931;
  opts.portsDir = ol::PortsDirectory();
  ol::sim::EchoModel device(opts);
  device.SetFault(ol::sim::EchoModel::kFaultSilent, 1);
  std::string err;
  ASSERT_TRUE(device.Start(&err)) << err;
  RecordingConsole view;
  ConfigFiles files;
  SetTimeThread conn(view, files, {});
  ASSERT_TRUE(conn.Start({"COM931", ConsoleMode::Console, true}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(conn.SendKey('a'));
  device.Unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(conn.Ended());
  ASSERT_TRUE(device.Port().Replug(&err)) << err;
  // The worker opens the new device: keys reach it again.
  EXPECT_TRUE(WaitUntil([&] { return conn.SendKey('b'); }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return !device.Received().empty() && device.Received().back() == 'b'; }, 3000));
  EXPECT_TRUE(conn.Stop());
  device.Stop();
  unsetenv("ORCHARDLINE_HOME");
  ol::ResetAppDirectoryCache();
}
