// OverlappedComm against real pseudo-terminals: the master end plays the terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/Clock.h"
#include "platform/StopToken.h"
#include "platform/pty_helper.h"
#include "serial/OverlappedComm.h"

namespace ol {
namespace {

using test::PtyPair;
using Bytes = std::vector<uint8_t>;

// Opens the pty's slave end and sets 115200 baud; a failed open prints the detail from
// LastOpenResult.
void OpenOn(OverlappedComm& port, const PtyPair& pty) {
  ASSERT_TRUE(port.Open(pty.slave())) << port.LastOpenResult().detail;
  port.Configure(115200);
  ASSERT_TRUE(port.IsOpen());
}

// Wraps BuildFrame for vectors so the expected wire bytes can be built for any payload.
Bytes Frame(const Bytes& payload) { return BuildFrame(payload.data(), payload.size()); }

TEST(OverlappedComm, SendFrameLayout) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t x = 0;
  for (uint8_t b : payload) x ^= b;
  port.SendFrame(payload);
  // Expected frame: start 0x02, the length 300 = 0x012C low byte first (0x2C, 0x01), the payload,
  // the XOR of every payload byte, then end 0x03.
  Bytes want = {0x02, 0x2C, 0x01};
  want.insert(want.end(), payload.begin(), payload.end());
  want.push_back(x);
  want.push_back(0x03);
  EXPECT_EQ(pty.Receive(want.size()), want);

  // All-zero payload: XOR 0. Empty payload: nothing at all.
  port.SendFrame(Bytes{0, 0, 0});
  // Three zero bytes give length 03 00, the payload, XOR 0x00 and end 0x03, eight bytes in all.
  EXPECT_EQ(pty.Receive(8), (Bytes{0x02, 0x03, 0x00, 0, 0, 0, 0x00, 0x03}));
  port.SendFrame(nullptr, 5);
  port.SendFrame(Bytes{});
  // A null pointer and an empty vector both send nothing, so a 100 ms receive for one byte comes
  // back empty.
  EXPECT_TRUE(pty.Receive(1, 100).empty());
}

TEST(OverlappedComm, SendFrameDiscardsStaleInputFirst) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  ASSERT_TRUE(pty.Send({'s', 't', 'a', 'l', 'e'}));
  // Polls for up to 2 s until all five stale bytes are in the port's input queue, so SendFrame has
  // something to discard.
  const uint64_t t0 = TickMs();
  while (port.BytesWaiting() < 5 && TickMs() - t0 < 2000) SleepUs(1000);
  port.SendFrame(Bytes{0x06, 0x01});
  // Zero waiting shows the input was dropped, while the frame itself still goes out whole.
  EXPECT_EQ(port.BytesWaiting(), 0u);
  EXPECT_EQ(pty.Receive(6), Frame({0x06, 0x01}));
}

// One receive scenario: the bytes put on the wire, the expected result and length, and how many
// bytes must stay queued after the call.
struct RecvCase {
  const char* name;
  Bytes wire;
  bool ok;
  size_t length;
  size_t leftOver;  // bytes still waiting after the call
};

TEST(OverlappedComm, ReceiveFrameCases) {
  Bytes big(32768, 0x5A);
  // Length 0x8001 is one over the 32768 that the largest case accepts; the three payload bytes are
  // never read, hence leftOver 3.
  Bytes tooLong = {0x02, 0x01, 0x80, 0xAA, 0xBB, 0xCC};  // 32769: refused before the payload
  Bytes badXor = Frame({1, 2, 3});
  // In a three-byte frame, index 6 is the XOR byte and index 7 the end byte.
  badXor[6] ^= 0xFF;
  Bytes badEnd = Frame({1, 2, 3});
  badEnd[7] = 0x04;
  Bytes zeroLen = {0x02, 0x00, 0x00, 0x00, 0x03};
  // For "not stx" the leading 0x03 is consumed and refused, leaving the other five bytes queued.
  const RecvCase cases[] = {
      {"good", Frame({'T', 'i', 'm'}), true, 3, 0},
      {"largest", Frame(big), true, 32768, 0},
      {"too long", tooLong, false, 0, 3},
      {"bad xor", badXor, false, 0, 0},
      {"bad end", badEnd, false, 0, 0},
      {"not stx", {0x03, 0x01, 0x00, 0x05, 0x05, 0x03}, false, 0, 5},
      {"empty payload", zeroLen, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OverlappedComm port;
    OpenOn(port, pty);
    // ReceiveFrame blocks until bytes arrive, so the wire bytes are written from another thread,
    // which is joined after the call returns.
    std::thread feed([&] { pty.Send(c.wire); });
    std::vector<uint8_t> buf(OverlappedComm::kMaxFramePayload, 0xEE);
    // len starts at 99, so the expected 0 on a refused frame shows that ReceiveFrame sets it even
    // on failure.
    size_t len = 99;
    const bool ok = port.ReceiveFrame(buf.data(), len);
    feed.join();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(len, c.length);
    // Only "good" has length 3 and only "largest" fills the buffer, so each content check applies
    // to one case.
    if (c.ok && c.length == 3) EXPECT_EQ(std::memcmp(buf.data(), "Tim", 3), 0);
    if (c.ok && c.length == big.size()) EXPECT_EQ(Bytes(buf.begin(), buf.end()), big);
    // Leftover bytes may still be in transit from the feeder, so the count is polled for up to 2 s
    // before the exact comparison.
    if (c.leftOver) {
      const uint64_t t0 = TickMs();
      while (port.BytesWaiting() < c.leftOver && TickMs() - t0 < 2000) SleepUs(1000);
    }
    EXPECT_EQ(port.BytesWaiting(), c.leftOver);
  }
}

TEST(OverlappedComm, ReceiveFrameWaitsTwoSecondsForTheFirstByte) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  uint8_t buf[OverlappedComm::kMaxFramePayload];
  size_t len = 0;
  const uint64_t t0 = TickMs();
  EXPECT_FALSE(port.ReceiveFrame(buf, len));
  const uint64_t dt = TickMs() - t0;
  // The lower bound sits just under 2000 ms to allow for clock granularity.
  EXPECT_GE(dt, 1990u);
  EXPECT_LT(dt, 3000u);
}

TEST(OverlappedComm, TimedOutReadLeavesTheBufferAlone) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  // Times out with 0 after 30 ms while the line is silent.
  EXPECT_EQ(port.ReadData(buf, 8, 30), 0u);
  ASSERT_TRUE(pty.Send({1, 2, 3, 4, 5, 6, 7, 8}));
  SleepUs(50000);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);  // nothing still writes into the caller's buffer
  EXPECT_EQ(port.BytesWaiting(), 8u);        // the bytes wait for the next read
  uint8_t again[8];
  // The eight bytes sent after the timed-out read come whole from the next read.
  EXPECT_EQ(port.ReadData(again, 8, 100), 8u);
  EXPECT_EQ(again[7], 8);
}

TEST(OverlappedComm, OutputDiscardKeepsWrittenBytes) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // The reader asks for one byte more than is written: getting exactly the 3000 bytes shows that
  // DiscardOutput dropped none and nothing extra arrived. It runs while WriteData writes.
  std::thread reader([&] { EXPECT_EQ(pty.Receive(data.size() + 1), (Bytes(data.begin(), data.end()))); });
  EXPECT_EQ(port.WriteData(data.data(), data.size()), data.size());
  port.DiscardOutput();
  reader.join();
}

TEST(OverlappedComm, LongWriteGetsItsLineTimeBeyond300ms) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);  // 115200 baud: 20000 bytes need about 1.7 s on the line
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5);
  Bytes got;
  // The reader stays idle for 600 ms, beyond 300 ms, so WriteData must keep waiting for the line;
  // Receive then collects for up to 1 s.
  std::thread reader([&] {
    SleepUs(600000);  // the other side is slow to take the bytes
    got = pty.Receive(data.size(), 1000);
  });
  EXPECT_EQ(port.WriteData(data.data(), data.size()), data.size());
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(OverlappedComm, ClosedPortDoesNothing) {
  OverlappedComm port;
  uint8_t b = 1;
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.WriteData(&b, 1), 0u);
  EXPECT_FALSE(port.WriteByte(1));
  EXPECT_EQ(port.ReadData(&b, 1, 500), 0u);
  EXPECT_EQ(port.BytesWaiting(), 0u);
  size_t len = 1;
  const uint64_t t0 = TickMs();
  EXPECT_FALSE(port.ReceiveFrame(&b, len));
  // On a closed port ReceiveFrame fails at once instead of waiting 2 s for a first byte.
  EXPECT_LT(TickMs() - t0, 100u);
  // With no wake descriptor and no device, WaitEvent reports Failed.
  EXPECT_EQ(port.WaitEvent(-1), OverlappedComm::Event::Failed);
  // Configure on a closed port leaves it closed.
  port.Configure(115200);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Open("/nonexistent/tty"));
  EXPECT_FALSE(port.LastOpenResult().ok());
  EXPECT_FALSE(port.Attach(nullptr));
}

TEST(OverlappedComm, ConfigureSetsTheRateAndAttachAdoptsAnOpenDevice) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto dev = std::make_unique<SerialDevice>();
  ASSERT_TRUE(dev->Open(pty.slave()));
  OverlappedComm port;
  // Attach takes ownership of a SerialDevice already opened on the slave end; Configure then sets
  // 57600.
  ASSERT_TRUE(port.Attach(std::move(dev)));
  port.Configure(57600);
  ASSERT_TRUE(port.IsOpen());
  // The port answers through its Port interface as well.
  EXPECT_TRUE(port.SetLine(LineSettings{115200}).ok());
  EXPECT_TRUE(port.WriteByte('Q'));
  EXPECT_EQ(pty.Receive(1), Bytes{'Q'});
}

TEST(OverlappedComm, WaitEventWakesOnDataStopAndHangUp) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  OverlappedComm port;
  OpenOn(port, pty);
  StopSource stop;
  // Requests a stop after 30 ms; waiting on the stop token's wake descriptor then returns Woken
  // well within 1 s.
  std::thread t([&] {
    SleepUs(30000);
    stop.RequestStop();
  });
  uint64_t t0 = TickMs();
  EXPECT_EQ(port.WaitEvent(stop.Token().WakeFd()), OverlappedComm::Event::Woken);
  EXPECT_LT(TickMs() - t0, 1000u);
  t.join();
  // Reset re-arms the stop source, so the next wait is not woken at once by the earlier request.
  stop.Reset();
  ASSERT_TRUE(pty.Send({'x'}));
  EXPECT_EQ(port.WaitEvent(stop.Token().WakeFd()), OverlappedComm::Event::Received);
  uint8_t b = 0;
  EXPECT_EQ(port.ReadData(&b, 1, 20), 1u);

  // The other end goes away: the wait fails at once, and so does every later one.
  pty.CloseMaster();
  pty.ReleaseSlave();
  t0 = TickMs();
  // Each of three waits must end quickly, either with Failed or with Received followed by a read
  // of 0 bytes.
  for (int i = 0; i < 3; ++i) {
    const auto ev = port.WaitEvent(stop.Token().WakeFd());
    if (ev == OverlappedComm::Event::Received) {
      EXPECT_EQ(port.ReadData(&b, 1, 20), 0u);  // end of file marks the hang-up
      continue;
    }
    EXPECT_EQ(ev, OverlappedComm::Event::Failed);
  }
  EXPECT_LT(TickMs() - t0, 1000u);
  // After the hang-up a write sends nothing.
  EXPECT_EQ(port.WriteData(&b, 1), 0u);
}

}  // namespace
}  // namespace ol
