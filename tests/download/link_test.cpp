// The terminal download link layer against a terminal scripted on the far end of a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "download/TerminalLink.h"
#include "serial/ScriptedPort.h"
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

TEST_F(LinkTest, AStopEndsAReceiveWithoutTimeOut) {
  // A receive without a time-out on a silent line: only the stop (or a vanished device)
  // ends it. The stop comes 150 ms in; nothing is written in answer.
  RecordingView view;
  port.SetStopToken(view.Token());
  std::thread stopper([&] {
    ol::MonotonicSleepUs(150000);
    view.RequestStop();
  });
  uint8_t buf[256];
  uint32_t total = 0;
  const int r = ol::RecvMsg(port, total, buf, sizeof buf, 0, 128);
  const uint64_t endUs = ol::MonotonicUs();
  stopper.join();
  EXPECT_EQ(r, ol::kLinkStopped);
  const double ms = StopToEndMs(view, "receive without time-out", endUs);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kStopBoundInTestsMs);
  EXPECT_TRUE(peer.Read(1, 50).empty());
}

// --- the same link layer on a scripted port, on virtual time (no pty, no waiting)

class ScriptedLinkTest : public ::testing::Test {
 protected:
  std::string DiagnosticText() {
    std::ifstream in(ol::DiagnosticFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The exchange matched the script and took all of it.
  void ExpectScriptKept() {
    EXPECT_EQ(port.Mismatch(), "");
    EXPECT_TRUE(port.ScriptDone()) << "steps taken: " << port.StepsTaken();
  }

  TempHome home;
  ol::ScriptedPort port;
  ol::ScopedClock clock{port.Clock()};
};

TEST_F(ScriptedLinkTest, RecvFrameRules) {
  // One frame per case, on a line that then stays silent. A frame that breaks a rule is
  // dropped with the rest of the line, so the call ends as a time-out (1).
  struct Case {
    const char* name;
    Bytes line;
    uint16_t limit;  // the most data bytes the caller accepts
    int result;
    uint8_t type;
    uint16_t n;
  };
  const Bytes d128(128, 0x5A);
  const Bytes d129(129, 0x5A);
  const std::vector<Case> cases = {
      {"end of message", Frame('E', 0, {}), 128, 0, 'E', 0},
      {"end with sequence 1", Frame('E', 1, {}), 128, 1, 0, 0},
      {"end with sequence 0x0100", Frame('E', 0x100, {}), 128, 1, 0, 0},
      {"end carrying data", Frame('E', 0, Bytes{1}), 128, 1, 0, 0},
      {"data with sequence 0", Frame('Q', 0, Bytes{1}), 128, 1, 0, 0},
      {"data at the caller's limit", Frame('Q', 1, d128), 128, 0, 'Q', 128},
      {"data one over the caller's limit", Frame('Q', 1, d129), 128, 1, 0, 0},
      {"data one over a smaller limit", Frame('Q', 1, Bytes(11, 1)), 10, 1, 0, 0},
      {"data without bytes", Frame('Q', 1, {}), 128, 1, 0, 0},
      {"acknowledgement", Ack(7), 128, 0, 'A', 1},
      {"acknowledgement with sequence 0", Ack(0), 128, 1, 0, 0},
      {"acknowledgement of two bytes", Frame('A', 1, Bytes{'S', 'S'}), 128, 1, 0, 0},
      {"unknown type", Frame('B', 1, Bytes{1}), 128, 1, 0, 0},
      {"wrong check byte", Frame('Q', 3, Bytes{1, 2}, 1), 128, 3, 'Q', 2},
      {"wrong end byte", [] { Bytes f = Frame('Q', 1, Bytes{1}); f.back() = 0x04; return f; }(), 128, 1, 0, 0},
      {"wrong marker", [] { Bytes f = Frame('Q', 1, Bytes{1}); f[1] = 0x02; return f; }(), 128, 1, 0, 0},
      {"garbage before a frame", [] { Bytes f = {0x00, 0x03, 0xFF}; Bytes g = Frame('Q', 1, Bytes{9});
                                      f.insert(f.end(), g.begin(), g.end()); return f; }(), 128, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ol::ScriptedPort line;
    ol::ScopedClock onLine(line.Clock());
    line.Feed(c.line);
    uint8_t type = 0xEE;
    uint16_t seq = 0xEEEE;
    uint16_t n = c.limit;
    uint8_t buf[1280] = {};
    EXPECT_EQ(ol::RecvFrame(line, type, seq, n, buf, 100, 128), c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(n, c.n);
    EXPECT_TRUE(line.Written().empty());
  }
}

TEST_F(ScriptedLinkTest, GarbageIsSkippedWhileAFrameIsOnItsWay) {
  // Noise, then (after the receiver purged it) the frame: only what broke a rule is lost.
  port.Reply({0x55, 0x02, 0x07}).Reply(Frame('Q', 1, Bytes{9, 8}), 30);
  uint8_t type = 0;
  uint16_t seq = 0;
  uint16_t n = 128;
  uint8_t buf[128];
  ASSERT_EQ(ol::RecvFrame(port, type, seq, n, buf, 100, 128), 0);
  EXPECT_EQ(type, 'Q');
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{9, 8}));
}

TEST_F(ScriptedLinkTest, RecvMsgFillsTheBufferExactlyButNeverOneByteMore) {
  // A 200-byte buffer: 128 + 72 bytes fit exactly; 128 + 73 would overflow by one byte, so
  // the second frame is not acknowledged and the receive fails.
  for (size_t second : {size_t{72}, size_t{73}}) {
    SCOPED_TRACE(second);
    ol::ScriptedPort line;
    ol::ScopedClock onLine(line.Clock());
    const Bytes d1(128, 1), d2(second, 2);
    line.Reply(Frame('Q', 1, d1)).Expect(Ack(1)).Reply(Frame('Q', 2, d2));
    if (second == 72) line.Expect(Ack(2)).Reply(Frame('E', 0, {}));
    std::vector<uint8_t> buf(200 + 16, 0xCC);  // guard bytes behind the 200 offered
    uint32_t total = 0;
    const int r = ol::RecvMsg(line, total, buf.data(), 200, 100, 128);
    EXPECT_EQ(line.Mismatch(), "");
    EXPECT_TRUE(line.ScriptDone());
    if (second == 72) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(total, 200u);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_LE(total, 200u);
    }
    EXPECT_EQ(Bytes(buf.begin() + 200, buf.end()), Bytes(16, 0xCC)) << "written past the buffer";
  }
}

TEST_F(ScriptedLinkTest, RecvMsgEndsOnTheThirdTimeOutNotTheFourth) {
  // Time-outs count over the whole message: data, a silence, data, then silence. The
  // receive ends on the third time-out, 3 x (100 ms + 1 ms per byte) after it began
  // waiting; a fourth would take 101 ms more.
  port.Reply(Frame('Q', 1, Bytes{1})).Expect(Ack(1)).Reply(Frame('Q', 2, Bytes{2}), 150).Expect(Ack(2));
  uint8_t buf[64];
  uint32_t total = 0;
  EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 100, 128), 1);
  ExpectScriptKept();
  int timeouts = 0;
  for (const auto& e : port.Log()) timeouts += e == "read 0/1 time-out";
  EXPECT_EQ(timeouts, 3);
  // Two time-outs then the end of the message: still received.
  ol::ScriptedPort line;
  ol::ScopedClock onLine(line.Clock());
  line.Reply(Frame('Q', 1, Bytes{1}), 150).Expect(Ack(1)).Reply(Frame('E', 0, {}), 150);
  EXPECT_EQ(ol::RecvMsg(line, total, buf, sizeof buf, 100, 128), 0);
  EXPECT_EQ(total, 1u);
}

TEST_F(ScriptedLinkTest, RecvMsgEndIsOnlyAnEndWithSequenceZero) {
  // An 'E' with sequence 1 after the data is no end: it is dropped, and the receive goes
  // on until the real end.
  port.Reply(Frame('Q', 1, Bytes{1, 2, 3}))
      .Expect(Ack(1))
      .Reply(Frame('E', 1, {}))
      .Reply(Frame('E', 0, {}), 20);
  uint8_t buf[64];
  uint32_t total = 0;
  EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 100, 128), 0);
  ExpectScriptKept();
  EXPECT_GE(port.Purges(), 2u);  // the acknowledgement's purge and the dropped frame's
  EXPECT_GE(port.NowMs(), 1020u);
}

TEST_F(ScriptedLinkTest, SendFramePurgesTheReceiveSideBeforeWriting) {
  // A stale acceptance of sequence 1 waits on the line: it must be purged with the frame's
  // send and cannot pass for the acknowledgement of the new frame.
  const Bytes msg{0x11, 0x22};
  port.Feed(Ack(1));
  port.Expect(Frame('Q', 1, msg));
  EXPECT_EQ(ol::SendMsg(port, msg.data(), msg.size(), 100, 128), 1);
  ExpectScriptKept();
  ASSERT_GE(port.Log().size(), 2u);
  EXPECT_EQ(port.Log()[0], "purge");
  EXPECT_EQ(port.Log()[1], "write " + ol::HexBytes(Frame('Q', 1, msg).data(), Frame('Q', 1, msg).size()));
  EXPECT_EQ(DiagnosticText(), "STimeOut 1\r\nSTimeOut 2\r\nSTimeOut 3\r\n");
}

TEST_F(ScriptedLinkTest, SendMsgAcceptsTheAcknowledgementOnItsThirdWait) {
  // Two failed waits (a refusal, then silence) and the third brings 'S': sent, with the
  // two failures logged and the frame written once.
  const Bytes msg(130, 0x42);
  port.Expect(Frame('Q', 1, Bytes(msg.begin(), msg.begin() + 128)))
      .Reply(Ack(1, 'F'))
      .Reply(Ack(1), 150)
      .Expect(Frame('Q', 2, Bytes(msg.begin() + 128, msg.end())))
      .Reply(Ack(2))
      .Expect(Frame('E', 0, {}));
  EXPECT_EQ(ol::SendMsg(port, msg.data(), msg.size(), 100, 128), 0);
  ExpectScriptKept();
  EXPECT_EQ(DiagnosticText(), "STimeOut 1\r\nSTimeOut 2\r\n");
}

TEST_F(ScriptedLinkTest, AStopEndsEachWaitWithoutCountingOrAnsweringIt) {
  ol::StopSource stop;
  port.UseStopSource(stop);
  uint8_t buf[256];
  uint32_t total = 0;
  // Acknowledgement wait: the frame went out, the stop comes 50 ms into the wait.
  const Bytes msg{1, 2, 3};
  port.Expect(Frame('Q', 1, msg)).Stop(50);
  EXPECT_EQ(ol::SendMsg(port, msg.data(), msg.size(), 300, 128), ol::kLinkStopped);
  ExpectScriptKept();
  EXPECT_LT(port.NowMs(), 1000u + 300u);
  EXPECT_FALSE(std::ifstream(ol::DiagnosticFilePath()).good()) << "a stopped wait was logged";

  // Message receive with a time-out, inside a frame: no 'F', no abort, nothing written.
  stop.Reset();
  ol::ScriptedPort line;
  ol::ScopedClock onLine(line.Clock());
  line.UseStopSource(stop);
  const Bytes f = Frame('Q', 1, Bytes(20, 7));
  line.Reply(Bytes(f.begin(), f.begin() + 12)).Stop(40);
  EXPECT_EQ(ol::RecvMsg(line, total, buf, sizeof buf, 800, 128), ol::kLinkStopped);
  EXPECT_TRUE(line.Written().empty());
  EXPECT_EQ(line.NowMs(), 1040u);

  // Message receive without a time-out: a minute of silence, then the stop.
  stop.Reset();
  ol::ScriptedPort quiet;
  ol::ScopedClock onQuiet(quiet.Clock());
  quiet.UseStopSource(stop);
  quiet.Stop(60000);
  EXPECT_EQ(ol::RecvMsg(quiet, total, buf, sizeof buf, 0, 128), ol::kLinkStopped);
  EXPECT_EQ(quiet.NowMs(), 61000u);
  EXPECT_TRUE(quiet.Written().empty());
}

TEST_F(ScriptedLinkTest, RecvMsgWithoutTimeOutEndsWhenTheDeviceGoesAway) {
  port.HangUp(5000);
  uint8_t buf[64];
  uint32_t total = 0;
  EXPECT_EQ(ol::RecvMsg(port, total, buf, sizeof buf, 0, 128), 1);
  EXPECT_LE(port.NowMs(), 1000u + 5000u + 1001u);
}

TEST_F(ScriptedLinkTest, AbortAfterAStopStillGoesOutWhole) {
  // The abort the session sends at a stop point: the stop is already requested, yet the
  // terminal's acknowledgement is awaited and the 'E' frame follows.
  ol::StopSource stop;
  port.UseStopSource(stop);
  stop.RequestStop();
  port.Expect(Frame('Q', 1, Bytes{2, 0x00, 0x50, 0x10})).Reply(Ack(1), 5).Expect(Frame('E', 0, {}));
  RecordingView view;
  EXPECT_FALSE(ol::SendAbort(port, view, 2, "用户取消操作!", 256));
  ExpectScriptKept();
  EXPECT_EQ(view.LastStatus(), "用户取消操作!");
  EXPECT_TRUE(port.GetStopToken().StopRequested()) << "the port must get its token back";
}

TEST_F(ScriptedLinkTest, WakeUpAndHandshakeBytes) {
  // Two silent probes, an echo, the confirmation; then the handshake answered at once.
  port.Expect({0xAD}).Expect({0xAD}).Expect({0xAD}).Reply({0xAD}, 3).Expect({0x02}).Reply({0x02}, 3);
  port.Expect({'P'}).Reply({'Q'}, 2).Expect({'Q'});
  RecordingView view;
  ASSERT_TRUE(ol::ConnectTerminal(port, view));
  EXPECT_EQ(port.Baud(), 115200u);
  ASSERT_TRUE(ol::HandshakeTerminal(port, view));
  ExpectScriptKept();
  const std::vector<std::string> start(port.Log().begin(), port.Log().begin() + 4);
  EXPECT_EQ(start, (std::vector<std::string>{"line 57600", "purge", "drain", "write AD"}));
  // Each handshake attempt purges before its 'P'.
  const auto& log = port.Log();
  const auto p = std::find(log.begin(), log.end(), "write 50");
  ASSERT_NE(p, log.end());
  EXPECT_EQ(*(p - 1), "purge");
}

TEST_F(ScriptedLinkTest, StopsDuringWakeUpAndHandshakeEndAtOnce) {
  ol::StopSource stop;
  {
    // Probing a terminal that never answers: the stop 5 s in ends the probe's wait.
    port.UseStopSource(stop);
    port.AllowUnscriptedWrites(true);
    port.Stop(5000);
    RecordingView view;
    EXPECT_FALSE(ol::ConnectTerminal(port, view));
    EXPECT_EQ(view.LastStatus(), "用户取消操作!");
    EXPECT_LE(port.NowMs(), 1000u + 5000u);
  }
  {
    // The handshake gives up at the stop without further attempts.
    stop.Reset();
    ol::ScriptedPort line;
    ol::ScopedClock onLine(line.Clock());
    line.UseStopSource(stop);
    line.Expect({'P'}).Expect({'P'}).Stop(50);
    RecordingView view;
    EXPECT_FALSE(ol::HandshakeTerminal(line, view));
    EXPECT_EQ(line.Mismatch(), "");
    EXPECT_EQ(line.Written(), (Bytes{'P', 'P'}));
  }
}

}  // namespace
