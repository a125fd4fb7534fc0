// The KALV5 production-test switch on a pty: which replies accept it (and get the
// confirm), a stop or a vanished terminal ending its wait for the reply; and the console
// connection lending its open port to the switch between receive bursts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleSession.h"
#include "console/Kalv5Switch.h"
#include "console/SetTimeThread.h"
#include "serial/SerialComm.h"
#include "sim/SimPort.h"
#include "tests/console/ConsoleTestSupport.h"

using namespace ol::console;
using namespace oltest;
using Clock = std::chrono::steady_clock;

namespace {

const Bytes kFrame = {0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00,
                      0xFF, 0x10, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x03};
const Bytes kConfirm = {0x02, 0x00, 0x02, 0xF0, 0x05, 0xF5, 0x03};
const Bytes kAccept = {0x78, 0x0C, 0x36, 0x78, 0x00, 0x78};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The terminal: takes the switch frame, then writes the reply's pieces, each after a
// pause (so a reply that comes in pieces within the second is one reply).
class Kalv5Terminal {
 public:
  Kalv5Terminal() { ok_ = port_.Open({}, &error_); }
  ~Kalv5Terminal() {
    port_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  ol::sim::SimPort& Port() { return port_; }
  std::string Path() const { return port_.SlavePath(); }

  void Answer(std::vector<Bytes> pieces, int pauseMs = 0) {
    thread_ = std::thread([this, pieces = std::move(pieces), pauseMs] {
      Bytes got(kFrame.size());
      if (port_.ReadExact(got.data(), got.size(), 5000) != static_cast<long>(got.size())) return;
      sawFrame_ = true;
      for (const Bytes& piece : pieces) {
        if (pauseMs > 0 && !port_.Sleep(pauseMs)) return;
        if (!piece.empty() && !port_.Write(piece)) return;
      }
    });
  }
  bool SawFrame() const { return sawFrame_.load(); }
  // Everything the tool wrote, once the answering thread has ended and what is left on
  // the line has been read (a confirm written just before the switch returned).
  Bytes Everything() {
    if (thread_.joinable()) thread_.join();
    uint8_t rest[64];
    while (port_.ReadSome(rest, sizeof rest, 100) > 0) {
    }
    return port_.Received();
  }

 private:
  ol::sim::SimPort port_;
  bool ok_ = false;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> sawFrame_{false};
};

bool OpenPort(ol::SerialComm& port, const std::string& path) {
  std::string why;
  const bool ok = OpenConsolePort(port, path, &why);
  EXPECT_TRUE(ok) << why;
  return ok;
}

}  // namespace

// Every case waits the whole second for its reply, so the cases run side by side, each on
// its own pty.
TEST(Kalv5Switch, AcceptsSixBytesOrTheAcceptStartAndConfirmsOnlyThen) {
  Bytes overlong = kAccept;
  overlong.resize(1500, 0x33);  // longer than the reply is read: only its start counts
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly six bytes of anything", {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}, true},
      {"the accept bytes alone", {kAccept}, true},
      {"a longer reply beginning with the accept bytes", {Cat(kAccept, {0x11, 0x22, 0x33})}, true},
      {"six bytes in two pieces", {{0x01, 0x02}, {0x03, 0x04, 0x05, 0x06}}, true},
      {"the accept start in two pieces, then more", {{0x78, 0x0C, 0x36}, {0x78, 0x00, 0x78, 0x44}}, true},
      {"a reply longer than the read, beginning with the accept bytes", {overlong}, true},
      {"five bytes", {{0x78, 0x0C, 0x36, 0x78, 0x00}}, false},
      {"seven bytes of another start", {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}}, false},
      {"the accept bytes cut by one, then more", {{0x78, 0x0C, 0x36, 0x78, 0x00, 0x79, 0x78}}, false},
      {"silence", {}, false},
  };
  struct Run {
    Kalv5Terminal terminal;
    ol::SerialComm port;
    ol::StopSource stop;
    std::future<bool> result;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    ASSERT_TRUE(run->terminal.ok()) << run->terminal.error();
    ASSERT_TRUE(OpenPort(run->port, run->terminal.Path()));
    run->terminal.Answer(c.pieces, 200);
    Run* r = run.get();
    r->result = std::async(std::launch::async, [r] { return RunKalv5Switch(r->port, r->stop.Token()); });
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Run& r = *runs[i];
    ASSERT_EQ(r.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.result.get(), cases[i].accepted);
    EXPECT_EQ(r.terminal.Everything(), cases[i].accepted ? Cat(kFrame, kConfirm) : kFrame);
  }
}

TEST(Kalv5Switch, NothingIsWrittenOnAPortThatIsNotOpen) {
  Kalv5Terminal terminal;
  ASSERT_TRUE(terminal.ok()) << terminal.error();
  ol::SerialComm port;
  port.SetDevicePath(terminal.Path());  // named, never opened
  ol::StopSource stop;
  EXPECT_FALSE(RunKalv5Switch(port, stop.Token()));
  EXPECT_TRUE(terminal.Everything().empty());
}

// A stop, or a terminal that goes away, ends the wait for the reply well before its
// second is up, and nothing is confirmed. The port carries no stop token of its own
// here: the switch's own token must do.
TEST(Kalv5Switch, StopOrAVanishedTerminalEndsTheWaitForTheReply) {
  for (const bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "the terminal vanishes" : "stop");
    Kalv5Terminal terminal;
    ASSERT_TRUE(terminal.ok()) << terminal.error();
    ol::SerialComm port;
    ASSERT_TRUE(OpenPort(port, terminal.Path()));
    terminal.Answer({});  // takes the frame, never answers
    ol::StopSource stop;
    auto result = std::async(std::launch::async, [&] { return RunKalv5Switch(port, stop.Token()); });
    ASSERT_TRUE(WaitUntil([&] { return terminal.SawFrame(); }));
    const auto t0 = Clock::now();
    if (unplug) terminal.Port().Unplug();
    else stop.RequestStop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(700));
    if (!unplug) {
      EXPECT_EQ(terminal.Everything(), kFrame);
    }
  }
}

namespace {

// A console connection on a terminal's pty.
struct ConsoleOnTerminal {
  Kalv5Terminal terminal;
  RecordingConsole view;
  ConfigFiles files;
  SetTimeThread conn{view, files, {}};

  // Starts the connection and waits until the worker has its port: text sent before is
  // dropped by its opening, so a key that gets through is the sign. The key is read and
  // forgotten.
  bool Start(bool reopen) {
    if (!terminal.ok() || !conn.Start({terminal.Path(), ConsoleMode::Console, reopen})) return false;
    uint8_t key = 0;
    if (!WaitUntil([&] { return conn.SendKey('.'); }) || terminal.Port().ReadByte(key, 1000) != 1) return false;
    terminal.Port().ClearReceived();
    return true;
  }
};

// The switch lent the console's port.
struct LentSwitch {
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};  // -1 not run, 0 refused, 1 confirmed
  SetTimeThread::PortJob Job() {
    return [this](ol::Port& port, const ol::StopToken& stop) {
      ++calls;
      result = RunKalv5Switch(port, stop) ? 1 : 0;
    };
  }
};

}  // namespace

TEST(ConsoleLend, TheSwitchGoesOutOnTheConsolePortAndTheConsoleGoesOn) {
  ConsoleOnTerminal console;
  ASSERT_TRUE(console.Start(false)) << console.terminal.error();
  Kalv5Terminal& terminal = console.terminal;
  RecordingConsole& view = console.view;
  SetTimeThread& conn = console.conn;
  ASSERT_TRUE(terminal.Port().Write(B("before\r\n")));
  ASSERT_TRUE(WaitUntil([&] { return view.Text() == "before\r\n"; })) << view.Text();

  terminal.Answer({Cat(kAccept, B("xy"))});
  LentSwitch lent;
  ASSERT_TRUE(conn.Lend(lent.Job()));
  ASSERT_TRUE(WaitUntil([&] { return lent.result.load() >= 0; }, 5000));
  EXPECT_EQ(lent.result.load(), 1);
  EXPECT_EQ(lent.calls.load(), 1);
  EXPECT_EQ(terminal.Everything(), Cat(kFrame, kConfirm));
  // The reply was the switch's: the console read none of it.
  EXPECT_EQ(view.Text(), "before\r\n");

  // The console reads the terminal's text again and sends keys on.
  terminal.Port().ClearReceived();
  ASSERT_TRUE(terminal.Port().Write(B("after\r\n")));
  EXPECT_TRUE(WaitUntil([&] { return view.Text() == "before\r\nafter\r\n"; })) << view.Text();
  EXPECT_TRUE(conn.SendKey('k'));
  EXPECT_TRUE(WaitUntil([&] { return terminal.Everything() == B("k"); }));
  EXPECT_TRUE(conn.Stop());
  EXPECT_EQ(lent.calls.load(), 1);
}

TEST(ConsoleLend, RefusedWhenNothingRunsOrThePortIsGone) {
  Kalv5Terminal terminal;
  ASSERT_TRUE(terminal.ok()) << terminal.error();
  RecordingConsole view;
  ConfigFiles files;
  LentSwitch lent;
  {
    SetTimeThread idle(view, files, {});
    EXPECT_FALSE(idle.Lend(lent.Job()));  // never started
    ASSERT_TRUE(idle.Start({terminal.Path(), ConsoleMode::Console, false}));
    ASSERT_TRUE(WaitUntil([&] { return idle.SendKey('x'); }));  // the worker has its port
    EXPECT_TRUE(idle.Stop());
    EXPECT_FALSE(idle.Lend(lent.Job()));  // stopped
  }
  {
    SetTimeThread gone(view, files, {});
    ASSERT_TRUE(gone.Start({terminal.Path(), ConsoleMode::Console, false}));
    ASSERT_TRUE(WaitUntil([&] { return gone.SendKey('x'); }));
    terminal.Port().Unplug();
    ASSERT_TRUE(WaitUntil([&] { return gone.Ended(); }));
    EXPECT_FALSE(gone.Lend(lent.Job()));  // the port went with the terminal
    EXPECT_TRUE(gone.Stop());
  }
  EXPECT_EQ(lent.calls.load(), 0);  // a refused job is never run
}

// A stop or a vanished terminal while a switch is lent: the switch ends refused and
// unconfirmed, exactly once, whether it was already waiting for its reply or still queued
// behind an exchange of the worker's; a queued one does not wait for the terminal to come
// back (the connection waits for it), and Stop ends the worker within its bound.
TEST(ConsoleLend, StopOrAVanishedTerminalEndsALentSwitchOnce) {
  struct Case {
    const char* what;
    bool queued;  // lent while the worker waits in "@SetTime" for the terminal's "OK"
    bool unplug;
  };
  const Case cases[] = {
      {"stop while it waits for its reply", false, false},
      {"the terminal vanishes while it waits for its reply", false, true},
      {"stop while it is queued", true, false},
      {"the terminal vanishes while it is queued", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleOnTerminal console;
    ASSERT_TRUE(console.Start(true)) << console.terminal.error();
    Kalv5Terminal& terminal = console.terminal;
    SetTimeThread& conn = console.conn;
    LentSwitch lent;
    if (c.queued) {
      // The worker answers the request with its echo, then waits for an "OK" that
      // never comes.
      ASSERT_TRUE(terminal.Port().Write(B("@SetTime")));
      Bytes echo(8);
      ASSERT_EQ(terminal.Port().ReadExact(echo.data(), echo.size(), 3000), 8);
      ASSERT_TRUE(conn.Lend(lent.Job()));
    } else {
      terminal.Answer({});  // takes the frame, never answers
      ASSERT_TRUE(conn.Lend(lent.Job()));
      ASSERT_TRUE(WaitUntil([&] { return terminal.SawFrame(); }));
    }
    if (c.unplug) {
      terminal.Port().Unplug();
      EXPECT_TRUE(WaitUntil([&] { return lent.calls.load() == 1; }));
      EXPECT_FALSE(conn.Ended());  // the connection waits for the terminal to come back
      EXPECT_TRUE(conn.Stop(1000));
    } else {
      EXPECT_TRUE(conn.Stop(1000));
    }
    EXPECT_EQ(lent.calls.load(), 1);
    EXPECT_EQ(lent.result.load(), 0);
    if (!c.unplug) {
      EXPECT_EQ(terminal.Everything(), c.queued ? B("@SetTime") : kFrame);
    }
  }
}
