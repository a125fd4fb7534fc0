/*
 * Tests SimPort, the pseudo-terminal pair that stands in for a serial port, and the EchoModel and
 * SimModel threads that drive it. A port opens a pty master, exposes the slave path and keeps a
 * COMn symbolic link in a ports directory pointing at that slave. Tests reach the device through
 * SlaveEnd, usually via the link as the tool would. They cover link creation and removal, stale
 * links, echo across reopenings, byte recording, the optional timeline, baud pacing both ways,
 * unplug and replug, stopping a blocked read, restarting after close, fault switches and the
 * tool's own serial class.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <numeric>

#include "sim/EchoModel.h"
#include "sim/SimPort.h"
#include "tests/sim/SlaveEnd.h"

namespace ol::sim {
namespace {

using test::SlaveEnd;
using test::TempFolder;
using Ms = std::chrono::milliseconds;

// readlink does not NUL-terminate, so one byte is held back and the terminator written at n; on
// error the empty result never equals a slave path.
std::string ReadLinkText(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return {};
  buf[n] = 0;
  return buf;
}

double ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Byte i is i*7+3 modulo 256, e.g. 3, 10, 17, and i=37 gives 262 mod 256 = 6; since 7 is odd the
// values repeat only every 256 bytes, so shifted or dropped bytes show as mismatches.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(SimPort, LinkNamedComPointsAtSlaveAndGoesAwayOnClose) {
  TempFolder dir;
  std::string ports = dir.Path() + "/data/ports";  // created on demand, parents too
  SimPort port;
  std::string error;
  ASSERT_TRUE(port.Open({.com = 7, .portsDir = ports}, &error)) << error;
  EXPECT_EQ(port.LinkPath(), ports + "/COM7");
  EXPECT_EQ(ReadLinkText(ports + "/COM7"), port.SlavePath());
  // rfind at position 0 checks that the slave path starts with /dev/pts/.
  EXPECT_EQ(port.SlavePath().rfind("/dev/pts/", 0), 0u);
  port.Close();
  struct stat st {};
  // lstat looks at the link itself, so even a dangling link would be found; a nonzero result means
  // Close removed it.
  EXPECT_NE(lstat((ports + "/COM7").c_str(), &st), 0);
}

TEST(SimPort, StaleLinkReplacedButNeverAFile) {
  TempFolder dir;
  // A dangling link left by an earlier run must be overwritten by Open.
  ASSERT_EQ(symlink("/dev/pts/nonexistent", (dir.Path() + "/COM3").c_str()), 0);
  SimPort port;
  std::string error;
  ASSERT_TRUE(port.Open({.com = 3, .portsDir = dir.Path()}, &error)) << error;
  EXPECT_EQ(ReadLinkText(dir.Path() + "/COM3"), port.SlavePath());

  // A regular file under the link name must make Open fail with a "not a symbolic link" error and
  // keep its contents.
  std::ofstream(dir.Path() + "/COM4") << "keep me";
  SimPort other;
  EXPECT_FALSE(other.Open({.com = 4, .portsDir = dir.Path()}, &error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  std::ifstream in(dir.Path() + "/COM4");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(SimPort, EchoRoundTripSurvivesTheToolReopeningTheSlave) {
  TempFolder dir;
  EchoModel echo({.com = 9, .portsDir = dir.Path()});
  std::string error;
  ASSERT_TRUE(echo.Start(&error)) << error;
  for (int round = 0; round < 3; ++round) {
    SlaveEnd tool(dir.Path() + "/COM9");  // opened through the link, like the port table does
    ASSERT_TRUE(tool.IsOpen());
    std::vector<uint8_t> msg = {'h', 'i', static_cast<uint8_t>('0' + round), 0x00, 0xFF, 0x0D, 0x0A};
    ASSERT_TRUE(tool.Write(msg));
    EXPECT_EQ(tool.Read(msg.size(), 2000), msg) << "round " << round;
  }
  // Three rounds of seven bytes each: 21 bytes recorded across all the reopenings.
  EXPECT_EQ(echo.Received().size(), 21u);
}

TEST(SimPort, RecordsEveryReceivedByteInOrder) {
  TempFolder dir;
  EchoModel echo({.com = 5, .portsDir = dir.Path()});
  // The silent fault stops the echo, so only recording is checked and the tool side must stay
  // empty.
  echo.SetFault(EchoModel::kFaultSilent, 1);
  ASSERT_TRUE(echo.Start());
  SlaveEnd tool(echo.SlavePath());
  std::vector<uint8_t> all = Pattern(5000);  // larger than one read of the master
  ASSERT_TRUE(tool.Write(all));
  // Polls every 10 ms, at most 200 times (about 2 s), until the port has counted every byte.
  for (int i = 0; i < 200 && echo.Port().ReceivedCount() < all.size(); ++i) usleep(10000);
  EXPECT_EQ(echo.Received(), all);
  EXPECT_TRUE(tool.Read(1, 100).empty()) << "silent echo sent something";
  // ClearReceived empties the record that Received reads back.
  echo.Port().ClearReceived();
  EXPECT_TRUE(echo.Received().empty());
}

// The timeline notes both directions in order with contiguous offsets, and only when asked.
TEST(SimPort, TimelineNotesBothDirectionsOnlyWhenAsked) {
  SimPort port;
  ASSERT_TRUE(port.Open({}));
  SlaveEnd tool(port.SlavePath());
  std::vector<uint8_t> buf(8);
  ASSERT_TRUE(tool.Write({1, 2}));
  // Reads made before RecordTimeline(true) add no entries.
  ASSERT_EQ(port.ReadExact(buf.data(), 2, 1000), 2);
  EXPECT_TRUE(port.Timeline().empty()) << "off by default";

  port.RecordTimeline(true);
  ASSERT_TRUE(tool.Write({3, 4, 5}));
  ASSERT_EQ(port.ReadExact(buf.data(), 3, 1000), 3);
  ASSERT_TRUE(port.Write({6, 7, 8, 9, 10}));
  ASSERT_EQ(tool.Read(5, 1000).size(), 5u);
  ASSERT_TRUE(tool.Write({11, 12}));
  ASSERT_EQ(port.ReadExact(buf.data(), 2, 1000), 2);

  const auto t = port.Timeline();
  // At least three entries, because traffic went tool, device, tool; a read may be noted as more
  // than one entry.
  ASSERT_GE(t.size(), 3u);
  uint64_t in = 0, out = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(t[i - 1].at, t[i].at);
    }
    // Each direction keeps its own running offset, and an entry's offset must equal the sum of the
    // earlier counts in that direction; e.g. inbound entries of 3 and 2 bytes have offsets 0 and
    // 3.
    uint64_t& next = t[i].fromDevice ? out : in;
    EXPECT_EQ(t[i].offset, next) << i;
    next += t[i].count;
  }
  // Inbound counts only bytes after recording began: 3 + 2 = 5, the first two bytes are not noted;
  // outbound is the five bytes written.
  EXPECT_EQ(in, 5u);
  EXPECT_EQ(out, 5u);
  EXPECT_FALSE(t.front().fromDevice);
  EXPECT_FALSE(t.back().fromDevice);
  port.RecordTimeline(false);
  ASSERT_TRUE(port.Write({13}));
  EXPECT_EQ(port.Timeline().size(), t.size()) << "stopped, what was noted is kept";
}

// One pacing case: line rate, bits on the wire per byte (10 for 8N1, 11 with parity) and byte
// count.
struct PaceCase {
  uint32_t baud;
  uint32_t bits;
  size_t bytes;
};

// Readable test names in ctest instead of a byte dump of the case.
void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << c.baud << "baud_" << c.bits << "bits_" << c.bytes << "bytes";
}

SimPortOptions Paced(const PaceCase& c) {
  SimPortOptions o;
  o.paceBaud = c.baud;
  o.bitsPerByte = c.bits;
  return o;
}

class Pacing : public ::testing::TestWithParam<PaceCase> {};

// Device to tool: the bytes arrive no faster than the line rate.
TEST_P(Pacing, WritesTakeTheWireTime) {
  const PaceCase c = GetParam();
  SimPort port;
  ASSERT_TRUE(port.Open(Paced(c)));
  SlaveEnd tool(port.SlavePath());
  // Wire time in ms is 1000*bits*bytes/baud, e.g. 1000*10*120/9600 = 125 ms.
  const double wireMs = 1000.0 * c.bits * c.bytes / c.baud;
  auto data = Pattern(c.bytes);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(port.Write(data));
  // The timeout of four times the wire time plus a second makes slow pacing show as a timing
  // failure rather than a short read.
  auto got = tool.Read(c.bytes, static_cast<int>(wireMs * 4 + 1000));
  double ms = ElapsedMs(t0);
  EXPECT_EQ(got, data);
  // 10% slack below; 1.5 times plus 150 ms above for scheduling. For one byte at 57600 the wire
  // time is about 0.17 ms, so only the 150 ms term matters.
  EXPECT_GE(ms, wireMs * 0.9);
  EXPECT_LE(ms, wireMs * 1.5 + 150);
}

// Tool to device: the model sees the last byte only after its wire time.
TEST_P(Pacing, ReadsSeeBytesAfterTheirWireTime) {
  const PaceCase c = GetParam();
  SimPort port;
  ASSERT_TRUE(port.Open(Paced(c)));
  SlaveEnd tool(port.SlavePath());
  const double wireMs = 1000.0 * c.bits * c.bytes / c.baud;
  auto data = Pattern(c.bytes);
  std::vector<uint8_t> got(c.bytes);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tool.Write(data));
  // ReadExact returns how many bytes it read, compared here as a long.
  EXPECT_EQ(port.ReadExact(got.data(), got.size(), static_cast<int>(wireMs * 4 + 1000)), static_cast<long>(c.bytes));
  double ms = ElapsedMs(t0);
  EXPECT_EQ(got, data);
  EXPECT_GE(ms, wireMs * 0.9);
  EXPECT_LE(ms, wireMs * 1.5 + 150);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing,
                         ::testing::Values(PaceCase{9600, 10, 120},     // 125 ms
                                           PaceCase{9600, 11, 120},     // 137.5 ms, 8E1
                                           PaceCase{115200, 10, 2304},  // 200 ms
                                           PaceCase{57600, 10, 1}));    // one byte, 0.17 ms

TEST(SimPort, UnplugHangsUpTheToolSideAtOnceAndReplugMovesTheLink) {
  TempFolder dir;
  EchoModel echo({.com = 2, .portsDir = dir.Path()});
  ASSERT_TRUE(echo.Start());
  std::string firstSlave = echo.SlavePath();
  SlaveEnd tool(dir.Path() + "/COM2");
  ASSERT_TRUE(tool.Write({0x55}));
  ASSERT_EQ(tool.Read(1, 1000).size(), 1u);

  echo.Unplug();
  // After Unplug the tool's fd must report POLLHUP within 100 ms, and read must then return 0, end
  // of file.
  pollfd p{tool.Fd(), POLLIN, 0};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_LT(ElapsedMs(t0), 100.0);
  EXPECT_TRUE(p.revents & POLLHUP);
  uint8_t b;
  EXPECT_EQ(read(tool.Fd(), &b, 1), 0);

  std::string error;
  // Replug opens a new pty, so the slave path changes and the link is repointed; a fresh open
  // through the link echoes again.
  ASSERT_TRUE(echo.Port().Replug(&error)) << error;
  EXPECT_NE(echo.SlavePath(), firstSlave);
  EXPECT_EQ(ReadLinkText(dir.Path() + "/COM2"), echo.SlavePath());
  SlaveEnd again(dir.Path() + "/COM2");
  ASSERT_TRUE(again.Write({0x66}));
  EXPECT_EQ(again.Read(1, 2000), std::vector<uint8_t>{0x66});
}

TEST(SimPort, StopEndsAnUnboundedWaitPromptly) {
  // A minimal model whose Run blocks in ReadByte with timeout -1, an unbounded wait; the
  // destructor calls Stop so the thread is stopped even if an assertion leaves the test early.
  struct Waiter : SimModel {
    explicit Waiter(SimPortOptions o) : SimModel(std::move(o)) {}
    ~Waiter() override { Stop(); }
    // Starts at 1 so a read that never returned cannot look like kStopped.
    long result = 1;
    void Run(const std::atomic<bool>&) override {
      uint8_t b;
      result = Port().ReadByte(b, -1);
    }
  } waiter({});
  ASSERT_TRUE(waiter.Start());
  // 50 ms lets Run reach the blocking read before Stop is called.
  usleep(50000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiter.Stop(2000));
  EXPECT_LT(ElapsedMs(t0), 500.0);
  EXPECT_EQ(waiter.result, SimPort::kStopped);
  EXPECT_FALSE(waiter.Running());
}

TEST(SimPort, ModelRestartsOnAFreshPtyAfterClose) {
  TempFolder dir;
  EchoModel echo({.com = 4, .portsDir = dir.Path()});
  ASSERT_TRUE(echo.Start());
  ASSERT_TRUE(echo.Stop());
  // Stopping the model leaves the port open; Close removes the link, and Start then sets up a
  // fresh pty and link.
  echo.Port().Close();
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Path() + "/COM4"));
  ASSERT_TRUE(echo.Start());
  SlaveEnd tool(dir.Path() + "/COM4");
  ASSERT_TRUE(tool.Write({0x42}));
  EXPECT_EQ(tool.Read(1, 2000), std::vector<uint8_t>{0x42});
}

TEST(SimPort, FaultSwitchesDefaultToZero) {
  EchoModel echo({});
  // Unknown names read as 0, and setting 0 brings a switch back to that value.
  EXPECT_EQ(echo.Fault("anything"), 0);
  echo.SetFault("ack-fault", -1);
  EXPECT_EQ(echo.Fault("ack-fault"), -1);
  echo.SetFault("ack-fault", 0);
  EXPECT_EQ(echo.Fault("ack-fault"), 0);
}

}  // namespace
}  // namespace ol::sim

#include "platform/SerialDevice.h"

namespace ol::sim {
namespace {

// The tool's own port class through the COMn link: open, talk, close, open again.
TEST(SimPort, ToolSerialDeviceReopensTheSameDevice) {
  test::TempFolder dir;
  EchoModel echo({.com = 6, .portsDir = dir.Path()});
  ASSERT_TRUE(echo.Start());
  for (int round = 0; round < 3; ++round) {
    ol::SerialDevice dev;
    // Without root, a reopen fails with EBUSY unless the port's close clears TIOCEXCL:
    // the simulator keeps the master open, so the pty (and its exclusive flag) lives on.
    ASSERT_TRUE(dev.Open(dir.Path() + "/COM6")) << "round " << round << ": " << dev.LastError();
    const uint8_t out[4] = {0x10, 0x20, static_cast<uint8_t>(round), 0x03};
    // Each call must move all four bytes within 1000 ms; a reopen fails without the exclusive flag
    // cleared, as noted above.
    ASSERT_EQ(dev.Write(out, 4, 1000), 4u);
    uint8_t in[4] = {0};
    EXPECT_EQ(dev.Read(in, 4, 1000), 4u);
    EXPECT_EQ(std::memcmp(in, out, 4), 0);
    dev.Close();
  }
}

}  // namespace
}  // namespace ol::sim
