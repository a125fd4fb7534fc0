// The terminal download link layer against a terminal scripted on the far end of a pty.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "download/TerminalLink.h"
#include "tests/download/PtyPeer.h"

using namespace oltest;

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.OpenPort(port));
  }

  std::string DiagnosticText() {
    std::ifstream in(ol::DiagnosticFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempHome home;
  PtyPeer peer;
  ol::SerialComm port;
};

TEST_F(LinkTest, FramesAreByteExact) {
  ASSERT_EQ(ol::SendFrame(port, 'E', 0, nullptr, 0, 128), 0);
  EXPECT_EQ(peer.Read(10, 500), (Bytes{0x02, 0x01, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x10, 0x03}));
  const uint8_t s = 'S';
  ASSERT_EQ(ol::SendFrame(port, 'A', 1, &s, 1, 1280), 0);
  EXPECT_EQ(peer.Read(11, 500), (Bytes{0x02, 0x01, 0x00, 0x41, 0x01, 0x00, 0x01, 0x00, 0x53, 0x43, 0x03}));
  // A multi-byte frame: little-endian sequence and length, check over the data.
  const uint8_t data[3] = {0x01, 0x02, 0xF0};
  ASSERT_EQ(ol::SendFrame(port, 'Q', 0x0102, data, 3, 128), 0);
  EXPECT_EQ(peer.Read(13, 500),
            (Bytes{0x02, 0x01, 0x00, 'Q', 0x02, 0x01, 0x03, 0x00, 0x01, 0x02, 0xF0, 0x10 ^ 0x01 ^ 0x02 ^ 0xF0, 0x03}));
}

TEST_F(LinkTest, RefusedArgumentsTouchNothing) {
  // A byte waiting on the line must still be there after every refused call.
  peer.Write(Bytes{0x77});
  ol::SleepMs(20);
  uint8_t buf[2048];
  uint8_t type = 9;
  uint16_t seq = 9;
  uint32_t total = 0;
  for (uint16_t size : {0, 100, 127, 1281, 4000}) {
    SCOPED_TRACE(size);
    uint16_t n = 1;
    EXPECT_EQ(ol::RecvFrame(port, type, seq, n, buf, 50, size), 2);
    EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 50, size), 2);
    EXPECT_EQ(ol::SendFrame(port, 'Q', 1, buf, 1, size), 2);
    EXPECT_EQ(ol::SendMsg(port, buf, 10, 50, size), 2);
  }
  uint16_t n = 1;
  EXPECT_EQ(ol::RecvFrame(port, type, seq, n, nullptr, 50, 128), 2);
  EXPECT_EQ(ol::RecvMsg(port, total, nullptr, 100, 50, 128), 2);
  EXPECT_EQ(ol::SendMsg(port, nullptr, 10, 50, 128), 2);
  EXPECT_EQ(ol::SendFrame(port, 'Q', 1, nullptr, 5, 128), 2);
  EXPECT_EQ(ol::SendFrame(port, 'Q', 1, buf, 129, 128), 2);
  EXPECT_TRUE(peer.Read(1, 100).empty()) << "a refused call wrote to the line";
  uint8_t b = 0;
  EXPECT_EQ(port.ReadData(&b, 1, 200), 1);
  EXPECT_EQ(b, 0x77);
  EXPECT_FALSE(std::ifstream(ol::DiagnosticFilePath()).good());
}

TEST_F(LinkTest, RecvFrameGivesUpOnALineThatSendsOnlyNoise) {
  // A device babbling without pause must not hold the receiver (and the worker that
  // waits on it for the operator's stop) for ever: after ten time-outs of noise the
  // call ends as a time-out. The noise comes every few milliseconds, far inside the
  // 300 ms read time-out, so only the noise limit can end the call (about 3 s).
  std::atomic<bool> babbling{true};
  std::thread noise([&] {
    while (babbling) {
      peer.Write(Bytes(64, 0x55));
      ol::SleepMs(2);
    }
  });
  uint8_t buf[128];
  uint8_t type = 0;
  uint16_t seq = 0;
  uint16_t n = 128;
  const uint64_t t0 = ol::TickMs();
  EXPECT_EQ(ol::RecvFrame(port, type, seq, n, buf, 300, 128), 1);
  const uint64_t elapsed = ol::TickMs() - t0;
  babbling = false;
  noise.join();
  EXPECT_GE(elapsed, 2000u);
  EXPECT_LT(elapsed, 6000u);
  EXPECT_EQ(n, 0);
}

TEST_F(LinkTest, RecvFrameSkipsGarbageAndReportsTimeouts) {
  auto peerScript = std::async(std::launch::async, [&] {
    peer.Write(Bytes{0x55, 0x02, 0x01, 0x07, 0x02, 0x02});  // junk, including a false start
    ol::SleepMs(80);
    peer.Write(Frame('Q', 3, Bytes{0xAA, 0xBB}));
  });
  uint8_t buf[128];
  uint8_t type = 0;
  uint16_t seq = 0;
  uint16_t n = 128;
  ASSERT_EQ(ol::RecvFrame(port, type, seq, n, buf, 500, 128), 0);
  peerScript.get();
  EXPECT_EQ(type, 'Q');
  EXPECT_EQ(seq, 3);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[1], 0xBB);

  // Silence: result 1 with type, sequence and length cleared, after about the time-out.
  n = 128;
  const uint64_t t0 = ol::TickMs();
  EXPECT_EQ(ol::RecvFrame(port, type, seq, n, buf, 100, 128), 1);
  EXPECT_GE(ol::TickMs() - t0, 90u);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(n, 0);

  // Wrong check byte: 3 with the frame's fields.
  peer.Write(Frame('Q', 1, Bytes{0x01}, 1));
  n = 128;
  EXPECT_EQ(ol::RecvFrame(port, type, seq, n, buf, 300, 128), 3);
  EXPECT_EQ(type, 'Q');
  EXPECT_EQ(seq, 1);

  // A data frame longer than the caller accepts breaks the rules and is skipped.
  auto late = std::async(std::launch::async, [&] {
    peer.Write(Frame('Q', 1, Bytes(5, 0x11)));
    ol::SleepMs(80);
    peer.Write(Ack(1));
  });
  n = 1;
  EXPECT_EQ(ol::RecvFrame(port, type, seq, n, buf, 500, 128), 0);
  late.get();
  EXPECT_EQ(type, 'A');
  EXPECT_EQ(buf[0], 'S');
}

TEST_F(LinkTest, RecvMsgAnswersCheckErrorsAndRepeatsOnce) {
  const Bytes d1(128, 0x31), d2(40, 0x32);
  auto terminal = std::async(std::launch::async, [&] {
    std::vector<Bytes> seen;
    peer.Write(Frame('Q', 1, d1, 1));  // wrong check byte
    seen.push_back(peer.Read(11, 1000));
    peer.Write(Frame('Q', 1, d1));
    seen.push_back(peer.Read(11, 1000));
    peer.Write(Frame('Q', 1, d1));  // as if our acknowledgement was lost
    seen.push_back(peer.Read(11, 1000));
    peer.Write(Frame('Q', 2, d2));
    seen.push_back(peer.Read(11, 1000));
    peer.Write(Frame('E', 0, {}));
    return seen;
  });
  uint8_t buf[1024];
  uint32_t total = 0;
  ASSERT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 500, 128), 0);
  const auto acks = terminal.get();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[0], Ack(1, 'F'));
  EXPECT_EQ(acks[1], Ack(1, 'S'));
  EXPECT_EQ(acks[2], Ack(1, 'S'));
  EXPECT_EQ(acks[3], Ack(2, 'S'));
  Bytes expected = d1;
  expected.insert(expected.end(), d2.begin(), d2.end());
  EXPECT_EQ(Bytes(buf, buf + total), expected);
}

TEST_F(LinkTest, RecvMsgProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
  };
  const std::vector<Case> cases = {
      {"end first", {Frame('E', 0, {})}},
      {"acknowledgement instead of data", {Ack(1)}},
      {"sequence skipped", {Frame('Q', 2, Bytes{1})}},
      {"sequence jumps after the first", {Frame('Q', 1, Bytes{1}), Frame('Q', 3, Bytes{1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port.Purge(ol::PURGE_RXABORT | ol::PURGE_RXCLEAR);
    auto terminal = std::async(std::launch::async, [&] {
      for (const auto& f : c.frames) {
        peer.Write(f);
        peer.Read(11, 300);  // our acknowledgement, if any
      }
    });
    uint8_t buf[256];
    uint32_t total = 0;
    EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 300, 128), 4);
    terminal.get();
  }
}

TEST_F(LinkTest, RecvMsgCountsTimeoutsOverTheWholeMessage) {
  auto terminal = std::async(std::launch::async, [&] {
    peer.Write(Frame('Q', 1, Bytes{1}));
    peer.Read(11, 500);
    ol::SleepMs(130);  // one time-out
    peer.Write(Frame('Q', 2, Bytes{2}));
    peer.Read(11, 500);
    // then silence: two more time-outs end the receive
  });
  uint8_t buf[64];
  uint32_t total = 0;
  const uint64_t t0 = ol::TickMs();
  EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 80, 128), 1);
  const uint64_t dt = ol::TickMs() - t0;
  terminal.get();
  EXPECT_GE(dt, 3 * 80u);
  EXPECT_LT(dt, 3000u);
}

TEST_F(LinkTest, RecvMsgStopsBeforeOverflowingTheBuffer) {
  auto terminal = std::async(std::launch::async, [&] {
    std::vector<Bytes> acks;
    peer.Write(Frame('Q', 1, Bytes(128, 1)));
    acks.push_back(peer.Read(11, 500));
    peer.Write(Frame('Q', 2, Bytes(128, 2)));  // would need 256 bytes
    acks.push_back(peer.Read(11, 300));
    return acks;
  });
  uint8_t buf[200];
  uint32_t total = 0;
  EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 300, 128), 1);
  const auto acks = terminal.get();
  EXPECT_EQ(acks[0], Ack(1));
  EXPECT_TRUE(acks[1].empty()) << "the frame that does not fit must not be acknowledged";
  EXPECT_LE(total, sizeof buf);
}

TEST_F(LinkTest, SendMsgCutsFramesAndEndsWithE) {
  Bytes msg(300);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  auto terminal = std::async(std::launch::async, [&] {
    std::vector<Bytes> got;
    const size_t sizes[] = {128, 128, 44};
    for (uint16_t s = 1; s <= 3; ++s) {
      got.push_back(peer.Read(10 + sizes[s - 1], 1000));
      if (s == 2) peer.Write(Ack(2, 'F'));  // one failed wait, then accepted in time
      peer.Write(Ack(s));
    }
    got.push_back(peer.Read(10, 1000));
    return got;
  });
  EXPECT_EQ(ol::SendMsg(port, msg.data(), msg.size(), 300, 128), 0);
  const auto got = terminal.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Frame('Q', 1, Bytes(msg.begin(), msg.begin() + 128)));
  EXPECT_EQ(got[1], Frame('Q', 2, Bytes(msg.begin() + 128, msg.begin() + 256)));
  EXPECT_EQ(got[2], Frame('Q', 3, Bytes(msg.begin() + 256, msg.end())));
  EXPECT_EQ(got[3], Frame('E', 0, {}));
  EXPECT_EQ(DiagnosticText(), "STimeOut 1\r\n");
}

TEST_F(LinkTest, SendMsgOfNothingSendsNothing) {
  uint8_t b = 0;
  EXPECT_EQ(ol::SendMsg(port, &b, 0, 100, 128), 0);
  EXPECT_EQ(ol::SendMsg(port, nullptr, 0, 100, 0), 0);
  EXPECT_TRUE(peer.Read(1, 150).empty());
}

TEST_F(LinkTest, SendMsgGivesUpAfterThreeWaitsWithoutResending) {
  const Bytes msg(10, 0x42);
  const uint64_t t0 = ol::TickMs();
  EXPECT_EQ(ol::SendMsg(port, msg.data(), msg.size(), 100, 128), 1);
  EXPECT_GE(ol::TickMs() - t0, 3 * 100u);
  EXPECT_EQ(peer.ReadUntilQuiet(100), Frame('Q', 1, msg)) << "the frame is written once, the end never";
  EXPECT_EQ(DiagnosticText(), "STimeOut 1\r\nSTimeOut 2\r\nSTimeOut 3\r\n");
}

TEST_F(LinkTest, SendAbortOnlyGoesOutOnceTheFrameSizeIsKnown) {
  RecordingView view;
  EXPECT_FALSE(ol::SendAbort(port, view, 2, "接收终端信息包失败!", 0));
  EXPECT_EQ(view.LastStatus(), "接收终端信息包失败!");
  EXPECT_TRUE(peer.Read(1, 100).empty());

  auto terminal = std::async(std::launch::async, [&] {
    Bytes f = peer.Read(14, 1000);
    peer.Write(Ack(1));
    Bytes e = peer.Read(10, 1000);
    f.insert(f.end(), e.begin(), e.end());
    return f;
  });
  EXPECT_FALSE(ol::SendAbort(port, view, 3, "接收现有程序包失败!", 256));
  Bytes expected = Frame('Q', 1, Bytes{3, 0x00, 0x50, 0x10});
  const Bytes end = Frame('E', 0, {});
  expected.insert(expected.end(), end.begin(), end.end());
  EXPECT_EQ(terminal.get(), expected);
  EXPECT_EQ(view.LastStatus(), "接收现有程序包失败!");
}

// --- wake-up and handshake

TEST_F(LinkTest, ConnectProbesUntilTheTerminalAnswersThenSwitchesTo115200) {
  auto terminal = std::async(std::launch::async, [&] {
    int probes = 0;
    // Stay silent for a few probes, then echo one, then confirm.
    for (;;) {
      Bytes b = peer.Read(1, 2000);
      if (b.empty()) return -1;
      if (b[0] != 0xAD) return -2;
      if (++probes == 5) break;
    }
    peer.WriteByte(0xAD);
    // Each probe waits only 20 ms: on a loaded machine the echo may meet the next probe,
    // which is skipped while the confirmation is awaited.
    for (;;) {
      Bytes c = peer.Read(1, 2000);
      if (c.empty()) return -3;
      if (c[0] == 0x02) break;
      if (c[0] != 0xAD) return -4;
    }
    peer.WriteByte(0x02);
    return probes;
  });
  RecordingView view;
  ASSERT_TRUE(ol::ConnectTerminal(port, view));
  EXPECT_EQ(terminal.get(), 5);
  ol::Dcb dcb;
  ASSERT_TRUE(port.GetCommState(dcb));
  EXPECT_EQ(dcb.baudRate, 115200u);
  EXPECT_EQ(view.Statuses(), std::vector<std::string>{"正在连接POS..."});
  const auto ev = view.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, RecordingView::Event::Range);
  EXPECT_EQ(ev[0].b, 300);
}

TEST_F(LinkTest, ConnectAcceptsA02AnswerAndRetriesAFailedConfirm) {
  auto terminal = std::async(std::launch::async, [&] {
    // Reads until want arrives, skipping late probes (each probe waits only 20 ms, so on
    // a loaded machine another probe may come before the answer was seen).
    auto awaitByte = [&](uint8_t want) {
      for (;;) {
        Bytes b = peer.Read(1, 1000);
        if (b.empty()) return false;
        if (b[0] == want) return true;
        if (b[0] != 0xAD) return false;
      }
    };
    if (!awaitByte(0xAD)) return false;
    peer.WriteByte(0x02);              // a 0x02 answer to a probe also leads to the confirm
    if (!awaitByte(0x02)) return false;  // confirm 0x02, left unanswered: probing resumes
    if (!awaitByte(0xAD)) return false;
    peer.WriteByte(0xAD);
    if (!awaitByte(0x02)) return false;
    peer.WriteByte(0x02);
    return true;
  });
  RecordingView view;
  EXPECT_TRUE(ol::ConnectTerminal(port, view));
  EXPECT_TRUE(terminal.get());
}

TEST_F(LinkTest, ConnectEndsOnStopOrWhenTheDeviceVanishes) {
  {
    RecordingView view;
    auto stopper = std::async(std::launch::async, [&] {
      ol::SleepMs(150);
      view.RequestStop();
    });
    const uint64_t t0 = ol::TickMs();
    EXPECT_FALSE(ol::ConnectTerminal(port, view));
    stopper.get();
    EXPECT_LT(ol::TickMs() - t0, 2000u);
    EXPECT_EQ(view.LastStatus(), "用户取消操作!");
    EXPECT_GE(view.LastPos(), 1);  // the probe counter moved
  }
  {
    RecordingView view;
    peer.CloseMaster();
    const uint64_t t0 = ol::TickMs();
    EXPECT_FALSE(ol::ConnectTerminal(port, view));
    EXPECT_LT(ol::TickMs() - t0, 2000u);
    EXPECT_EQ(view.LastStatus(), ol::kTextPortLost);
  }
}

TEST_F(LinkTest, ConnectProbeCounterRestartsAfterPassing300) {
  // A device that answers every probe at once with a byte that is neither 0xAD nor 0x02
  // lets the probes run fast; after 305 of them it echoes probes and confirms. (On a
  // loaded machine an answer can miss its 20 ms window and meet a later probe: that
  // probe then counts as unanswered too, so only the number of positions varies.)
  constexpr int kAnswered = 305;
  std::atomic<bool> connected{false};
  auto terminal = std::async(std::launch::async, [&] {
    int probes = 0;
    bool confirmed = false;
    while (!connected) {
      const Bytes b = peer.Read(1, 50);
      if (b == Bytes{0xAD}) {
        peer.WriteByte(++probes <= kAnswered ? 0x00 : 0xAD);
      } else if (b == Bytes{0x02} && probes > kAnswered) {
        peer.WriteByte(0x02);
        confirmed = true;
      } else if (!b.empty()) {
        return false;
      }
    }
    return confirmed;
  });
  RecordingView view;
  const bool ok = ol::ConnectTerminal(port, view);
  connected = true;
  ASSERT_TRUE(ok);
  ASSERT_TRUE(terminal.get());
  std::vector<int> positions;
  for (const auto& e : view.Events())
    if (e.kind == RecordingView::Event::Pos) positions.push_back(e.a);
  // One position per unanswered probe: 0, 1, ... 301, then 0 again after the probe
  // whose counter was above 300.
  ASSERT_GE(positions.size(), static_cast<size_t>(kAnswered));
  std::vector<int> expected;
  for (size_t i = 0; i < positions.size(); ++i) expected.push_back(static_cast<int>(i % 302));
  EXPECT_EQ(positions, expected);
}

TEST_F(LinkTest, ConnectHonoursStopWhileProbesAreEchoedButNeverConfirmed) {
  std::atomic<bool> done{false};
  auto terminal = std::async(std::launch::async, [&] {
    const uint64_t until = ol::TickMs() + 4000;
    while (!done && ol::TickMs() < until) {
      Bytes b = peer.Read(1, 200);
      if (b == Bytes{0xAD}) peer.WriteByte(0xAD);  // confirms (0x02) stay unanswered
    }
    // Had the stop been missed, unplugging ends the loop (with the wrong status).
    if (!done) peer.CloseMaster();
  });
  RecordingView view;
  auto stopper = std::async(std::launch::async, [&] {
    ol::SleepMs(400);
    view.RequestStop();
  });
  const uint64_t t0 = ol::TickMs();
  EXPECT_FALSE(ol::ConnectTerminal(port, view));
  const uint64_t dt = ol::TickMs() - t0;
  done = true;
  stopper.get();
  terminal.get();
  EXPECT_LT(dt, 3000u);
  EXPECT_EQ(view.LastStatus(), "用户取消操作!");
}

TEST_F(LinkTest, HandshakeAnswersQWithQ) {
  // A stale 'Q' already waiting is purged before the first 'P' and must not pass for
  // its answer.
  peer.WriteByte('Q');
  ol::SleepMs(30);
  auto terminal = std::async(std::launch::async, [&] {
    Bytes p1 = peer.Read(1, 1000);  // first 'P' left unanswered
    Bytes p2 = peer.Read(1, 1000);
    peer.WriteByte('Q');
    Bytes q = peer.Read(1, 1000);
    return p1 == Bytes{'P'} && p2 == Bytes{'P'} && q == Bytes{'Q'};
  });
  RecordingView view;
  EXPECT_TRUE(ol::HandshakeTerminal(port, view));
  EXPECT_TRUE(terminal.get());
  EXPECT_EQ(view.LastStatus(), "正在进行握手...");
  EXPECT_EQ(view.LastPos(), 1);
  const auto ev = view.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].kind, RecordingView::Event::Range);
  EXPECT_EQ(ev[0].b, 10);
}

TEST_F(LinkTest, HandshakeGivesUpAfterElevenAttempts) {
  RecordingView view;
  EXPECT_FALSE(ol::HandshakeTerminal(port, view));
  EXPECT_EQ(peer.ReadUntilQuiet(100), Bytes(11, 'P'));
  EXPECT_EQ(view.LastPos(), 10);
}

}  // namespace
