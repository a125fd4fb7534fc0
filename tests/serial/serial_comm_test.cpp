// SerialComm against real pseudo-terminals: the master end plays the terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "platform/DataDir.h"
#include "platform/pty_helper.h"
#include "serial/SerialComm.h"

namespace ol {
namespace {

using test::PtyPair;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return v;
}

// Opens and sets up a port on the pty's slave, 8N1 115200 as the pages do.
void OpenOn(SerialComm& port, const PtyPair& pty) {
  port.SetDevicePath(pty.slave());
  ASSERT_EQ(port.Open(), 1) << port.Device().LastError();
  ASSERT_EQ(port.Setup(), 1);
  ASSERT_EQ(port.SetLine(115200), 1);
}

uint64_t ThreadCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
         static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

TEST(SerialComm, SilentReadEndsAfterTimeoutPlusOneMsPerByte) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);
  uint8_t buf[32];
  const uint64_t t0 = TickMs();
  EXPECT_EQ(port.ReadData(buf, 32, 1000), 0);
  const uint64_t dt = TickMs() - t0;
  EXPECT_GE(dt, 1030u);
  EXPECT_LT(dt, 1600u);
}

TEST(SerialComm, TimeoutBlockIsRewrittenOnlyWhenTheTimeoutChanges) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);
  EXPECT_EQ(port.TimeoutWrites(), 1u);  // Setup's block (constant 1000)
  EXPECT_EQ(port.timeouts.readTotalTimeoutConstant, 1000u);
  EXPECT_EQ(port.timeouts.readTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(port.timeouts.writeTotalTimeoutConstant, 1000u);

  uint8_t buf[8];
  // Data waiting: the reads return at once, what is counted is the block writes.
  const struct {
    uint32_t timeoutMs;
    uint32_t writesAfter;
  } steps[] = {{1000, 1}, {1000, 1}, {3000, 2}, {3000, 2}, {1000, 3}, {50, 4}};
  for (const auto& s : steps) {
    ASSERT_TRUE(pty.Send({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(port.ReadData(buf, 8, s.timeoutMs), 8) << s.timeoutMs;
    EXPECT_EQ(port.TimeoutWrites(), s.writesAfter) << s.timeoutMs;
    EXPECT_EQ(port.timeouts.readTotalTimeoutConstant, s.timeoutMs);
  }
}

TEST(SerialComm, ReadAndWriteCarryBytesBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);

  const auto frame = Pattern(4096 + 10);
  EXPECT_EQ(port.WriteData(frame.data(), static_cast<uint32_t>(frame.size())),
            static_cast<int>(frame.size()));
  EXPECT_EQ(pty.Receive(frame.size()), frame);

  // A reply arriving in pieces is gathered until the count is reached.
  std::thread device([&] {
    pty.Send({0x02, 0x10});
    SleepMs(30);
    pty.Send({0x20, 0x30, 0x03});
  });
  uint8_t buf[5] = {};
  const uint64_t t0 = TickMs();
  EXPECT_EQ(port.ReadData(buf, 5, 2000), 5);
  EXPECT_LT(TickMs() - t0, 1000u);
  device.join();
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x02, 0x10, 0x20, 0x30, 0x03}));

  // A short answer counts as a time-out: the bytes that came are returned.
  ASSERT_TRUE(pty.Send({0xAA, 0xBB}));
  EXPECT_EQ(port.ReadData(buf, 5, 100), 2);
}

TEST(SerialComm, OpenFlushesWhatArrivedWhileClosed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.Send({9, 9, 9, 9}));
  SerialComm port;
  // Open alone, without Setup (whose purge would hide a missing flush in the open).
  port.SetDevicePath(pty.slave());
  ASSERT_EQ(port.Open(), 1) << port.Device().LastError();
  uint8_t buf[4];
  EXPECT_EQ(port.Read(buf, 4, 100).count, 0u) << "bytes from before the open were kept";
  // What arrives after the open is read.
  ASSERT_TRUE(pty.Send({7}));
  const ol::IoResult r = port.Read(buf, 1, 1000);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(buf[0], 7);
}

TEST(SerialComm, OpenTwiceReopensAndCloseIsRepeatable) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);
  ASSERT_EQ(port.Open(), 1);  // closes and reopens the same device
  ASSERT_EQ(port.Setup(), 1);
  ASSERT_TRUE(pty.Send({0x55}));
  uint8_t b = 0;
  EXPECT_EQ(port.ReadData(&b, 1, 500), 1);
  EXPECT_EQ(b, 0x55);

  port.Close();
  EXPECT_FALSE(port.IsOpen());
  port.Close();  // harmless
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Open(), 1);  // reusable after Close
}

TEST(SerialComm, SecondOpenOfABusyDeviceFails) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm first, second;
  OpenOn(first, pty);
  second.SetDevicePath(pty.slave());
  EXPECT_EQ(second.Open(), 0);
  first.Close();
  EXPECT_EQ(second.Open(), 1);
}

TEST(SerialComm, EveryOperationOnAClosedPortReturnsZero) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm never;  // never opened
  SerialComm closed;
  OpenOn(closed, pty);
  closed.Close();
  for (SerialComm* port : {&never, &closed}) {
    uint8_t buf[4] = {1, 2, 3, 4};
    Dcb d;
    const uint64_t t0 = TickMs();
    EXPECT_EQ(port->ReadData(buf, 4, 1000), 0);
    EXPECT_LT(TickMs() - t0, 100u);  // no wait at all
    EXPECT_EQ(port->WriteData(buf, 4), 0);
    EXPECT_EQ(port->Setup(), 0);
    EXPECT_EQ(port->Purge(0x0F), 0);
    EXPECT_EQ(port->SetCommMask(0x1FD), 0);
    EXPECT_EQ(port->GetCommState(d), 0);
    EXPECT_EQ(port->SetCommState(d), 0);
    EXPECT_EQ(port->SetLine(115200), 0);
    EXPECT_EQ(port->SetDtr(true), 0);
    port->Close();
  }
  EXPECT_EQ(pty.Receive(1, 50).size(), 0u);  // nothing reached the device
}

TEST(SerialComm, UnknownPortFailsToOpen) {
  SerialComm port;
  port.SetDevicePath("/nonexistent/ttyUSB99");
  EXPECT_EQ(port.Open(), 0);
  port.deviceName = "";
  EXPECT_EQ(port.Open(), 0);
  port.deviceName = "\\\\.\\COMx";
  EXPECT_EQ(port.Open(), 0);
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialComm, LineSettingsAreAppliedAndReadBack) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);
  EXPECT_EQ(port.PortEventMask(), 0x1FDu);
  for (uint32_t baud : {115200u, 57600u, 38400u, 28800u, 9600u}) {
    ASSERT_EQ(port.SetLine(baud), 1) << baud;
    Dcb d;
    ASSERT_EQ(port.GetCommState(d), 1);
    EXPECT_EQ(d.baudRate, baud);
    EXPECT_EQ(d.byteSize, 8);
    EXPECT_EQ(d.parity, NOPARITY);
    EXPECT_EQ(d.stopBits, ONESTOPBIT);
  }
  EXPECT_EQ(port.SetDtr(true), 1);  // a pty has no modem lines: not an error
  EXPECT_EQ(port.SetDtr(false), 1);
}

// The output purges that protocols issue right after a write, and the purges of Setup
// and Close, must not lose anything that was written.
TEST(SerialComm, OutputPurgesNeverDropWrittenBytes) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);

  const auto frame = Pattern(3 * 1024);
  const struct {
    const char* what;
    std::function<void()> purge;
  } purges[] = {
      {"Purge(0x05)", [&] { EXPECT_EQ(port.Purge(PURGE_TXABORT | PURGE_TXCLEAR), 1); }},
      {"Purge(0x0F)", [&] { EXPECT_EQ(port.Purge(0x0F), 1); }},
      {"PurgeOutput", [&] { EXPECT_TRUE(port.Device().PurgeOutput()); }},
      {"Setup", [&] { EXPECT_EQ(port.Setup(), 1); }},
  };
  for (const auto& p : purges) {
    ASSERT_EQ(port.WriteData(frame.data(), static_cast<uint32_t>(frame.size())),
              static_cast<int>(frame.size()));
    p.purge();
    EXPECT_EQ(pty.Receive(frame.size()), frame) << p.what;
  }

  // Many single-byte writes, each followed by an output purge.
  std::vector<uint8_t> sent;
  for (int i = 0; i < 300; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_EQ(port.WriteData(&b, 1), 1);
    port.Purge(PURGE_TXABORT | PURGE_TXCLEAR);
    sent.push_back(b);
  }
  EXPECT_EQ(pty.Receive(sent.size()), sent);

  // Written just before Close, then reopened and set up (which purges both ways).
  ASSERT_EQ(port.WriteData(frame.data(), static_cast<uint32_t>(frame.size())),
            static_cast<int>(frame.size()));
  port.Close();
  ASSERT_EQ(port.Open(), 1);
  ASSERT_EQ(port.Setup(), 1);
  EXPECT_EQ(pty.Receive(frame.size()), frame);
}

TEST(SerialComm, VanishedDeviceEndsReadsAtOnceWithoutSpinning) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialComm port;
  OpenOn(port, pty);

  // A read already waiting when the device goes away.
  int got = -1;
  uint64_t wall = 0, cpu = 0;
  std::thread reader([&] {
    uint8_t buf[32];
    const uint64_t cpu0 = ThreadCpuUs();
    const uint64_t t0 = TickUs();
    got = port.ReadData(buf, 32, 5000);
    // Reads after the hang-up return at once as well.
    for (int i = 0; i < 1000; ++i) port.ReadData(buf, 32, 5000);
    wall = TickUs() - t0;
    cpu = ThreadCpuUs() - cpu0;
  });
  SleepMs(300);
  pty.CloseMaster();
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(port.HungUp());
  EXPECT_LT(wall, 2000000u);  // not the 5 s time-out
  EXPECT_LT(cpu, wall / 4 + 50000) << "cpu " << cpu << " us over " << wall << " us";

  uint8_t b = 1;
  const uint64_t t0 = TickMs();
  EXPECT_EQ(port.WriteData(&b, 1), 0);
  EXPECT_LT(TickMs() - t0, 500u);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

TEST(SerialComm, OpensByComNumberThroughThePortsFolder) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  char tmpl[] = "/tmp/olhomeXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const char* old = std::getenv("ORCHARDLINE_HOME");
  const std::string saved = old ? old : "";
  setenv("ORCHARDLINE_HOME", home.c_str(), 1);
  ResetAppDirectoryCache();
  ASSERT_TRUE(MakeDirs(home + "/ports"));
  ASSERT_EQ(symlink(pty.slave().c_str(), (home + "/ports/COM7").c_str()), 0);

  SerialComm port;
  port.SetPort(7);
  EXPECT_EQ(port.deviceName, "\\\\.\\COM7");
  EXPECT_EQ(port.portNumber, 7);
  EXPECT_EQ(port.Open(), 1);
  EXPECT_EQ(port.Setup(), 1);
  const uint8_t ping[] = {0x10, 0x20};
  EXPECT_EQ(port.WriteData(ping, 2), 2);
  EXPECT_EQ(pty.Receive(2), (std::vector<uint8_t>{0x10, 0x20}));
  port.Close();

  port.SetPort(8);  // no such port
  EXPECT_EQ(port.Open(), 0);

  unlink((home + "/ports/COM7").c_str());
  rmdir((home + "/ports").c_str());
  rmdir(home.c_str());
  if (old)
    setenv("ORCHARDLINE_HOME", saved.c_str(), 1);
  else
    unsetenv("ORCHARDLINE_HOME");
  ResetAppDirectoryCache();
}

}  // namespace
}  // namespace ol
