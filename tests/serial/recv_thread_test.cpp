// RecvSerialThread over a real pty against the self-reporting board model.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "serial/RecvSerialThread.h"
#include "sim/ReportBoardModel.h"

namespace ol {
namespace {

using sim::ReportBoardModel;
using Bytes = std::vector<uint8_t>;

// One callback as recorded: which callback it came from, the bytes it got, and whether the byte
// right after them was zero.
struct Note {
  int kind;  // 0 raw, 1 type 1, 2 type 2
  std::string data;
  bool zeroBehind;
};

// Hands the monitor its port and records each callback; callbacks run on the monitor's thread, so
// mu guards notes and errors.
class RecordingOwner : public RecvSerialOwner {
 public:
  OverlappedComm port;
  OverlappedComm& MonitorPort() override { return port; }
  void OnRawData(const uint8_t* d, size_t n) override { Add(0, d, n); }
  void OnType1Message(const uint8_t* d, size_t n) override { Add(1, d, n); }
  void OnType2Message(const uint8_t* d, size_t n) override { Add(2, d, n); }
  void ShowMonitorError(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu);
    errors.push_back(text);
  }

  // Waits until at least count notifications arrived (bounded).
  std::vector<Note> WaitNotes(size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lk(mu);
    // With timeoutMs 0 the predicate is checked once, so the call returns the notes recorded so
    // far.
    cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return notes.size() >= count; });
    return notes;
  }
  // Joins the raw pieces in arrival order, so text that came split can be compared whole.
  std::string RawText() {
    std::lock_guard<std::mutex> lk(mu);
    std::string s;
    for (const auto& n : notes)
      if (n.kind == 0) s += n.data;
    return s;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Note> notes;
  std::vector<std::string> errors;

 private:
  void Add(int kind, const uint8_t* d, size_t n) {
    std::lock_guard<std::mutex> lk(mu);
    // Reads d[n], so each callback must pass a buffer with at least one byte past the data.
    notes.push_back({kind, std::string(reinterpret_cast<const char*>(d), n), d[n] == 0});
    cv.notify_all();
  }
};

class RecvThreadTest : public ::testing::Test {
 protected:
  // Starts the board model and opens the port on its slave path at 115200; each test then starts
  // its own monitor.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    ASSERT_TRUE(owner.port.Open(board.SlavePath())) << owner.port.LastOpenResult().detail;
    owner.port.Configure(115200);
  }
  // Starts the monitor and gives it time to make its first discard of the input, which
  // would otherwise take bytes the board sends at once.
  void StartMonitor(RecvSerialThread& monitor) {
    ASSERT_TRUE(monitor.Start());
    SleepUs(50000);
  }
  ReportBoardModel board{sim::SimPortOptions{}};
  RecordingOwner owner;
};

// Returns the text after the four leading bytes of a message note; shorter data gives an empty
// string.
std::string Body(const Note& n) { return n.data.size() >= 4 ? n.data.substr(4) : std::string(); }

TEST_F(RecvThreadTest, ReportsTypesOneAndTwoAndDropsBrokenFrames) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  // A good frame discards the input behind it, so the pieces are spaced.
  board.Queue(ReportBoardModel::Message(1, "first"), 50);
  board.Queue(ReportBoardModel::Message(3, "type three"), 50);
  board.Queue(ReportBoardModel::Message(2, "second"), 50);
  // Broken frames are dropped without discarding what follows them.
  Bytes burst = ReportBoardModel::BadXor(ReportBoardModel::Message(1, "bad xor"));
  Bytes badEnd = ReportBoardModel::BadEnd(ReportBoardModel::Message(2, "bad end"));
  Bytes good = ReportBoardModel::Message(1, "after");
  burst.insert(burst.end(), badEnd.begin(), badEnd.end());
  burst.insert(burst.end(), good.begin(), good.end());
  board.Queue(burst, 50);
  ASSERT_TRUE(board.WaitSent(5000));
  // Only three notes are expected: type 3 is not reported, and the frames with a bad XOR or a bad
  // end are dropped while the good frame behind them still arrives.
  const auto notes = owner.WaitNotes(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].kind, 1);
  EXPECT_EQ(Body(notes[0]), "first");
  EXPECT_EQ(notes[0].data.substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(notes[1].kind, 2);
  EXPECT_EQ(Body(notes[1]), "second");
  EXPECT_EQ(notes[2].kind, 1);
  EXPECT_EQ(Body(notes[2]), "after");
  // Every note has a zero byte right after its data in the buffer handed to the owner.
  for (const auto& n : notes) EXPECT_TRUE(n.zeroBehind);
  SleepUs(100000);
  EXPECT_EQ(owner.WaitNotes(4, 0).size(), 3u);  // nothing late: type 3 and the broken ones
  EXPECT_TRUE(monitor.Stop());
}

TEST_F(RecvThreadTest, AnswersStartGreetingOnly) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  // The board must receive the same seven greeting bytes back.
  board.Queue({'@', 'S', 'T', 'A', 'R', 'T', '@'}, 100);
  ASSERT_TRUE(board.WaitSent(3000));
  // Polls for up to 2 s until the board has taken seven bytes.
  const uint64_t t0 = TickMs();
  while (board.Port().ReceivedCount() < 7 && TickMs() - t0 < 2000) SleepUs(2000);
  EXPECT_EQ(board.Received(), (Bytes{'@', 'S', 'T', 'A', 'R', 'T', '@'}));
  board.Port().ClearReceived();
  // A near miss and a wrong word get no reply and no note.
  board.Queue({'@', 'S', 'T', 'A', 'R', 'T', '!'}, 200);
  board.Queue({'@', 'B', 'O', 'G', 'U', 'S', '@'}, 200);
  ASSERT_TRUE(board.WaitSent(3000));
  EXPECT_TRUE(board.Received().empty());
  EXPECT_TRUE(owner.WaitNotes(1, 0).empty());  // dropped, not taken as text
  EXPECT_TRUE(monitor.Stop());
}

TEST_F(RecvThreadTest, RawTextInOneBurstIsOnePiece) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  const std::string line = "SELF TEST: LCD OK, KEYPAD OK, PRINTER OK\r\n";
  // Sent in one go, the line reaches the owner as one raw note.
  board.Queue(Bytes(line.begin(), line.end()));
  const auto notes = owner.WaitNotes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, 0);
  EXPECT_EQ(notes[0].data, line);
  EXPECT_TRUE(notes[0].zeroBehind);
  EXPECT_TRUE(monitor.Stop());
}

TEST_F(RecvThreadTest, TextWithGapsArrivesWholeInPieces) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  std::string text;
  for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + " of the report\r\n";
  // The text goes out with pauses, so several raw notes arrive whose joined text equals the
  // original.
  board.QueueText(text, 40, 40);
  ASSERT_TRUE(board.WaitSent(5000));
  const uint64_t t0 = TickMs();
  while (owner.RawText().size() < text.size() && TickMs() - t0 < 3000) SleepUs(5000);
  EXPECT_EQ(owner.RawText(), text);
  EXPECT_GT(owner.WaitNotes(2, 0).size(), 1u);
  EXPECT_TRUE(monitor.Stop());
}

TEST_F(RecvThreadTest, LongTextArrivesWholeInPiecesThatFitTheWorkBuffer) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  std::string text(30000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  board.Queue(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(board.WaitSent(5000));
  const uint64_t t0 = TickMs();
  while (owner.RawText().size() < text.size() && TickMs() - t0 < 5000) SleepUs(5000);
  const std::string got = owner.RawText();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  // Each raw piece is at most kWorkBufferSize - 1 bytes, leaving room for the zero behind it.
  for (const auto& n : owner.WaitNotes(1, 0)) EXPECT_LE(n.data.size(), RecvSerialThread::kWorkBufferSize - 1);
  EXPECT_TRUE(monitor.Stop());
}

TEST_F(RecvThreadTest, StopEndsABlockedThreadWithinItsBound) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  uint64_t t0 = TickMs();
  EXPECT_TRUE(monitor.Stop());
  // An idle monitor stops within kStopWaitMs and is then no longer running.
  EXPECT_LT(TickMs() - t0, RecvSerialThread::kStopWaitMs);
  EXPECT_FALSE(monitor.Running());

  // Started again, then stopped in the middle of a frame whose payload never comes.
  StartMonitor(monitor);
  // Start byte and length 0x03E8 = 1000 with only two payload bytes, so the monitor is left
  // waiting for the rest.
  board.Queue({0x02, 0xE8, 0x03, 'a', 'b'});
  ASSERT_TRUE(board.WaitSent(3000));
  SleepUs(50000);
  t0 = TickMs();
  EXPECT_TRUE(monitor.Stop());
  EXPECT_LT(TickMs() - t0, 500u);  // the stop wakes the bounded reads as well
  // Stopping in the middle of a frame reports no error to the owner.
  EXPECT_TRUE(owner.errors.empty());
}

TEST_F(RecvThreadTest, UnpluggedBoardEndsTheThreadQuietly) {
  RecvSerialThread monitor(owner);
  StartMonitor(monitor);
  SleepUs(30000);
  // Unplugging ends the thread by itself; Ended is polled for up to 2 s.
  board.Unplug();
  const uint64_t t0 = TickMs();
  while (!monitor.Ended() && TickMs() - t0 < 2000) SleepUs(2000);
  EXPECT_TRUE(monitor.Ended());
  // Stop after the thread has ended still returns true, and neither an error nor a note was
  // produced.
  EXPECT_TRUE(monitor.Stop());
  EXPECT_TRUE(owner.errors.empty());
  EXPECT_TRUE(owner.WaitNotes(1, 0).empty());
}

}  // namespace
}  // namespace ol
