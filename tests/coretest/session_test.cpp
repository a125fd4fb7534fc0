// The core board session without a window: board reports fed to it directly or by the
// simulated board over a real pty, the serial send, manual upload and the workbook rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coretest/CoreTestSession.h"
#include "platform/Gbk.h"
#include "sim/CoreBoardModel.h"
#include "tests/coretest/CoreTestFixtures.h"
#include "tests/platform/temp_dir.h"

namespace ol::coretest {
namespace {

using test::Pad32;
using test::RecordingView;

// The session's clock: time cells read "09:05:07", and the workbook of the day is
// History/20261212.xls.
std::tm FixedTime() { return ol::coretest::test::FixedTime(9, 5, 7); }

// Session on a simulated port opened with default options, with port, workbook and monitor all
// required to open. session_ is declared last, so it is destroyed before the view and the port it
// was built with.
class CoreSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(board_.Open(sim::SimPortOptions{}, &error)) << error;
    session_ = std::make_unique<CoreTestSession>(view_, tmp_ / "History", FixedTime);
    const auto o = session_->Open(board_.SlavePath(), 115200);
    ASSERT_TRUE(o.portOk) << o.portError.detail;
    ASSERT_TRUE(o.workbookOk) << o.workbookError.detail;
    ASSERT_TRUE(o.monitorOk);
  }
  void TearDown() override {
    // SetUp can stop at the board's ASSERT before session_ is made, and TearDown still runs.
    if (session_) session_->Close();
    board_.Close();
  }

  // Feeds a report as the monitor thread would and checks its acknowledgement.
  void Event(int32_t step, const std::string& text = "\r\ntext") {
    // Handed straight to OnType1Message, without going through frame parsing. The default text
    // starts with CR LF, which the recorded cell drops, so the cell reads "text".
    const auto p = sim::CoreBoardEventPayload(step, text);
    session_->OnType1Message(p.data(), p.size());
    ExpectAck();
  }
  void ExpectAck() {
    uint8_t ack[9] = {};
    // Exactly 9 bytes must arrive within 2000 ms; an ASSERT failure here ends only this helper.
    ASSERT_EQ(board_.ReadExact(ack, sizeof ack, 2000), 9);
    EXPECT_EQ(std::vector<uint8_t>(ack, ack + 9), std::vector<uint8_t>(kAck, kAck + 9));
  }
  // Event cells wait until they are written (see PendingCount), so they are flushed first; then
  // the file is read back. If no record sheet is found, an empty sheet is returned.
  WorkbookSheet Sheet() {
    EXPECT_TRUE(session_->WritePending().ok());
    WorkbookContent c;
    EXPECT_TRUE(ReadWorkbookFile(session_->Workbook().Path(), c).ok());
    return c.RecordSheet() < 0 ? WorkbookSheet{} : c.sheets[static_cast<size_t>(c.RecordSheet())];
  }

  ol::test::TempDir tmp_;
  sim::SimPort board_;
  RecordingView view_;
  std::unique_ptr<CoreTestSession> session_;
};

TEST(CoreTestRules, RowAdvance) {
  struct Case {
    int32_t row, step, want;
  };
  // Steps other than 3 and 26 move one row on, zero and negative steps included. Step 3 moves one
  // row from rows 1 and 2 but two rows from rows 3 and 5, step 26 stays on its row, and at kMaxRow
  // + 1 no step moves further.
  const Case cases[] = {
      {5, 3, 7}, {2, 3, 3}, {1, 3, 2}, {3, 3, 5}, {4, 26, 4}, {4, 25, 5}, {4, 4, 5}, {4, 0, 5}, {4, -7, 5},
      {kMaxRow, 4, kMaxRow + 1}, {kMaxRow + 1, 3, kMaxRow + 1},  // the count stops past the last row
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdvanceRow(c.row, c.step), c.want) << "row " << c.row << " step " << c.step;
}

TEST(CoreTestRules, StartupSecondsAndSerialPadding) {
  EXPECT_EQ(StartupSeconds(1005), "1.005");
  EXPECT_EQ(StartupSeconds(0), "0.000");
  EXPECT_EQ(StartupSeconds(999), "0.999");
  EXPECT_EQ(StartupSeconds(60000), "60.000");
  // The largest 32-bit unsigned count, 4294967295 ms, still splits into 4294967 seconds and 295
  // ms.
  EXPECT_EQ(StartupSeconds(4294967295u), "4294967.295");

  EXPECT_EQ(PadSerial("ABC"), "ABC" + std::string(29, ' '));
  // Serials are padded with blanks to 32 bytes, and longer ones are cut to 32 bytes.
  EXPECT_EQ(PadSerial(std::string(40, 'X')), std::string(32, 'X'));
  // A two-byte character that would cross the 32nd byte is left out whole.
  const std::string zhong = Utf8ToGbk("中");
  ASSERT_EQ(zhong.size(), 2u);
  // 31 + 2 = 33 bytes would cross the limit, so the character goes and a single blank fills byte
  // 32.
  EXPECT_EQ(PadSerial(std::string(31, 'A') + zhong), std::string(31, 'A') + " ");

  const auto f = SerialFrame(PadSerial("ABC"));
  // 37 bytes: 0x02, the two bytes 0x00 0x20 (32, the serial length), the 32 serial bytes, the
  // check byte, then 0x03.
  ASSERT_EQ(f.size(), 37u);
  EXPECT_EQ(f[0], 0x02);
  EXPECT_EQ(f[1], 0x00);
  EXPECT_EQ(f[2], 0x20);
  EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 35), "ABC" + std::string(29, ' '));
  // The check byte is the XOR of the 32 serial bytes only: 0x41^0x42 = 0x03, ^0x43 = 0x40, ^0x20 =
  // 0x60.
  EXPECT_EQ(f[35], 0x41 ^ 0x42 ^ 0x43 ^ 0x20);  // 29 blanks leave one 0x20
  EXPECT_EQ(f[36], 0x03);
}

TEST(CoreTestRules, ShortAndOddPayloadsParseWithinTheirBytes) {
  // The type is read from four little-endian bytes; of the step only the two bytes 3, 0 remain,
  // and they still give 3.
  const uint8_t shortType1[] = {1, 0, 0, 0, 3, 0};  // step cut after two bytes
  BoardReport r = ParseBoardReport(shortType1, sizeof shortType1);
  EXPECT_EQ(r.type, 1u);
  EXPECT_EQ(r.step, 3);
  EXPECT_EQ(r.text, "");
  auto p = sim::CoreBoardEventPayload(-1, std::string("ab\0cd", 5));
  r = ParseBoardReport(p.data(), p.size());
  EXPECT_EQ(r.step, -1);
  EXPECT_EQ(r.text, "ab");  // the text ends at its zero byte
  p = sim::CoreBoardStartupPayload("SN", 1005);
  // 1005 is below 65536, so the two bytes kept hold its whole value.
  p.resize(50);  // start-up time cut after two bytes
  r = ParseBoardReport(p.data(), p.size());
  EXPECT_EQ(r.type, 2u);
  EXPECT_EQ(r.serial, Pad32("SN"));
  EXPECT_EQ(r.startupMs, 1005u);
  // No bytes at all give type 0.
  EXPECT_EQ(ParseBoardReport(nullptr, 0).type, 0u);
}

TEST(CoreTestRules, CellsPerStep) {
  struct Case {
    int32_t step;
    std::string text, col3, col4;
  };
  // Columns 1 and 2 hold the quoted serial and the time on every step; columns 3 and 4 vary with
  // the step. Some steps put a fixed message in column 3 and the text in column 4, others put only
  // the text.
  const Case cases[] = {
      {3, "\r\nanything", "下装序列号成功!", ""},
      {17, "\r\nPIN 7", "Core板引脚错误!", "\r\nPIN 7"},
      {28, "\r\ninfo", "", "info"},
      {30, "\r\nV2", "硬件版本", "V2"},
      {34, "\r\nlast", "", "last"},
      {27, "\r\nresult", "result", ""},
      {35, "no line end", "no line end", ""},  // only a CR LF that is there is dropped
      {0, "底层硬件故障", "底层硬件故障", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const auto cells = EventCells(9, c.step, Pad32("SN"), "01:02:03", c.text);
    // Five slots, so column numbers 1 to 4 index directly; the ASSERTs keep every index in range.
    std::string got[5];
    for (const auto& cell : cells) {
      EXPECT_EQ(cell.row, 9);
      ASSERT_GE(cell.col, 1);
      ASSERT_LE(cell.col, 4);
      got[cell.col] = cell.text;
    }
    EXPECT_EQ(got[1], "'" + Pad32("SN") + "'");
    EXPECT_EQ(got[2], "01:02:03");
    EXPECT_EQ(got[3], c.col3);
    EXPECT_EQ(got[4], c.col4);
  }
}

TEST_F(CoreSessionTest, RowRulesOverWholeTests) {
  // Tests one after the other: the steps after each serial request, and the current row
  // each step leaves (the rule for S = 3 depends on the row it meets).
  struct Case {
    const char* name;
    std::vector<int32_t> steps;
    std::vector<int32_t> rows;
  };
  // Traced from a fresh session on row 1. Step 4 goes to row 2, then S = 3 goes to row 3. Next, 4
  // and 4 reach rows 4 and 5, and S = 3 jumps to 7. Then 4 gives 8, 26 stays on 8 and 5 gives 9.
  // Last, 4 gives 10, 25 gives 12 and 5 gives 13.
  const Case cases[] = {
      {"S=3 on row 2 goes to row 3", {4, 3}, {2, 3}},
      {"S=3 on row 5 goes to row 7", {4, 4, 3}, {4, 5, 7}},
      {"S=26 stays on the row", {4, 26, 5}, {8, 8, 9}},
      {"S=25 gives two rows", {4, 25, 5}, {10, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t start = session_->CurrentRow();
    // The serial request itself does not move the row.
    Event(1, Pad32("SN"));
    EXPECT_EQ(session_->CurrentRow(), start);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Event(c.steps[i]);
      EXPECT_EQ(session_->CurrentRow(), c.rows[i]) << "after step " << c.steps[i];
    }
    // Step -1 ends the test, so the next case starts with a fresh serial request.
    Event(-1);
    EXPECT_FALSE(session_->InTest());
  }
  const WorkbookSheet s = Sheet();
  EXPECT_EQ(s.Text(6, 1), "");  // left empty by S = 3 on row 5
  EXPECT_EQ(s.Text(7, 3), "下装序列号成功!");
  // From row 10, step 25 leaves the event text on row 11 and a fixed message on row 12, which also
  // carries the test's serial.
  EXPECT_EQ(s.Text(11, 3), "text");
  EXPECT_EQ(s.Text(12, 3), "节电模式失败!");
  EXPECT_EQ(s.Text(12, 1), "'" + Pad32("SN") + "'");
  EXPECT_EQ(s.LastRow(), 13);
}

TEST_F(CoreSessionTest, SerialRequestEntryWindowAndEnd) {
  Event(4, "\r\nbefore the test");
  EXPECT_EQ(session_->CurrentRow(), 1);  // shown, not recorded
  EXPECT_NE(view_.Log().find("\r\nbefore the test"), std::string::npos);

  // Only the 32-byte serial field is taken; the bytes after it are ignored.
  Event(1, Pad32("CB77") + "tail");
  EXPECT_TRUE(session_->InTest());
  EXPECT_TRUE(session_->SerialEntryOpen());
  EXPECT_EQ(session_->CurrentSerial(), Pad32("CB77"));
  EXPECT_NE(view_.Log().find("\r\n当前序列号:" + Pad32("CB77") + "\r\n请在下框中输入序列号,结束请[回车]!\r\n"),
            std::string::npos);
  // One serial request for the view, and one request to start the write timer.
  EXPECT_EQ(view_.SerialRequests(), 1);
  EXPECT_EQ(view_.WriteTimers(), 1);

  Event(3);  // below 4: the window stays open
  EXPECT_TRUE(session_->SerialEntryOpen());
  Event(4);
  EXPECT_FALSE(session_->SerialEntryOpen());
  const std::string logBefore = view_.Log();
  Event(-1, "\r\nEND");
  EXPECT_FALSE(session_->InTest());
  EXPECT_EQ(view_.Ended(), 1);
  EXPECT_EQ(view_.Log(), logBefore);  // the end of a test is not shown
  // After the test has ended, a report does not add a record; the sheet below ends at row 3.
  Event(5, "\r\nafter");
  EXPECT_EQ(session_->CurrentRow(), 3);

  const WorkbookSheet s = Sheet();
  EXPECT_EQ(s.LastRow(), 3);
  EXPECT_EQ(s.Text(2, 1), "'" + Pad32("CB77") + "'");
  // Row 2 carries the requested serial and the fixed clock's time.
  EXPECT_EQ(s.Text(2, 2), "09:05:07");
}

TEST_F(CoreSessionTest, ChineseTextsTravelAsGbkAndLandAsTheyRead) {
  Event(1, Utf8ToGbk(Pad32("板12")));
  Event(4, Utf8ToGbk("\r\n内存测试通过"));
  EXPECT_NE(view_.Log().find("\r\n内存测试通过"), std::string::npos);
  const WorkbookSheet s = Sheet();
  EXPECT_EQ(s.Text(2, 3), "内存测试通过");
  // 6 bytes in UTF-8: the apostrophe takes 1, "板" takes 3 and "12" takes 2.
  EXPECT_EQ(s.Text(2, 1).substr(0, 6), "'板12");
}

TEST_F(CoreSessionTest, StartupReport) {
  const auto p = sim::CoreBoardStartupPayload("CB55", 1005);
  // A start-up report is acknowledged like an event report. It moves the row from 1 to 2 and asks
  // for the write timer once.
  session_->OnType2Message(p.data(), p.size());
  ExpectAck();
  EXPECT_NE(view_.Log().find("序列号:" + Pad32("CB55") + "\r\n耗时:1.005 秒\r\n"), std::string::npos);
  EXPECT_EQ(session_->CurrentRow(), 2);
  EXPECT_EQ(view_.WriteTimers(), 1);
  const WorkbookSheet s = Sheet();
  EXPECT_EQ(s.Text(2, 1), "'" + Pad32("CB55") + "'");
  EXPECT_EQ(s.Text(2, 2), "09:05:07");
  EXPECT_EQ(s.Text(2, 3), "1.005");
  EXPECT_EQ(s.Text(2, 4), "系统初始化耗时(s)");
}

TEST_F(CoreSessionTest, ManualUpload) {
  struct Refusal {
    int choice;
    std::string entry, text;
  };
  // Checked in order: a real choice first (-1 and the blank third entry both fail), then a serial.
  const Refusal refusals[] = {
      {-1, "SN1", kTextUploadNoChoice},
      {2, "SN1", kTextUploadNoChoice},  // the blank third entry
      {0, "", kTextUploadNoSerial},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(session_->ManualUpload(r.choice, "fault", r.entry), r.text);
  // Refusals record nothing and leave the row alone.
  EXPECT_EQ(session_->Workbook().PendingCount(), 0u);
  EXPECT_EQ(session_->CurrentRow(), 1);

  Result w;
  // Success returns an empty text, and the workbook write's own result comes back through w.
  EXPECT_EQ(session_->ManualUpload(0, "底层硬件故障 (蜂鸣器发出警报)", "SN1", &w), "");
  EXPECT_TRUE(w.ok()) << w.detail;
  EXPECT_EQ(session_->CurrentRow(), 2);  // by 1 from row 1
  EXPECT_EQ(session_->ManualUpload(1, "严重硬件故障 (上电无任何反应)", "SN2", &w), "");
  EXPECT_EQ(session_->CurrentRow(), 4);  // by 2 from row 2
  // Written at once, without a write of the pending records.
  WorkbookContent c;
  ASSERT_TRUE(ReadWorkbookFile(session_->Workbook().Path(), c).ok());
  const WorkbookSheet& s = c.sheets[0];
  EXPECT_EQ(s.Text(2, 1), "'" + Pad32("SN1") + "'");
  EXPECT_EQ(s.Text(2, 3), "底层硬件故障 (蜂鸣器发出警报)");
  // Row 3 is skipped by the second upload's step of two rows.
  EXPECT_EQ(s.Text(3, 1), "");
  EXPECT_EQ(s.Text(4, 3), "严重硬件故障 (上电无任何反应)");

  // After Close, the first check fails before any other.
  session_->Close();
  EXPECT_EQ(session_->ManualUpload(0, "fault", "SN3"), kTextUploadNotOpen);
}

// The board's side of a serial send, on its own thread: answers "S" after ignoring
// `ignore` of them, takes the frame and answers `answer`.
struct ScriptedBoard {
  explicit ScriptedBoard(sim::SimPort& p, int ignoreS = 0, int answerByte = 0x05)
      : port(p), ignore(ignoreS), answer(answerByte) {}
  sim::SimPort& port;
  int ignore;
  int answer;
  // Every byte the board received, including ignored handshakes, so tests can count them.
  std::vector<uint8_t> got;
  std::thread thread;
  void Start(int waitMs = 3000) {
    thread = std::thread([this, waitMs] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      while (std::chrono::steady_clock::now() < end) {
        uint8_t b = 0;
        // Reads poll in 50 ms slices so the deadline is checked between them.
        if (port.ReadByte(b, 50) != 1) continue;
        got.push_back(b);
        // A lone CR is what an empty entry sends, so the script ends without a frame.
        if (b == 0x0D) return;
        if (b != 'S') continue;
        if (ignore > 0) {
          --ignore;
          continue;
        }
        port.WriteByte('S');
        uint8_t frame[37];
        // Up to 37 bytes within 1000 ms; a partial frame is still recorded.
        const long n = port.ReadExact(frame, sizeof frame, 1000);
        if (n > 0) got.insert(got.end(), frame, frame + n);
        if (answer >= 0) port.WriteByte(static_cast<uint8_t>(answer));
        return;
      }
    });
  }
  // Joined here so the thread never outlives the port it refers to.
  ~ScriptedBoard() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(CoreSessionTest, SerialSendFrameAndMonitorResumes) {
  bool attempted = true;
  // There is no serial request yet, so nothing is sent and attempted is set false.
  EXPECT_FALSE(session_->SendSerial("ABC", StopToken(), &attempted));
  EXPECT_FALSE(attempted);  // the board did not ask
  Event(1, Pad32("OLD"));

  ScriptedBoard b(board_);
  b.Start();
  EXPECT_TRUE(session_->SendSerial("ABC", StopToken(), &attempted));
  EXPECT_TRUE(attempted);
  b.thread.join();
  std::vector<uint8_t> want = {'S'};
  const auto frame = SerialFrame(PadSerial("ABC"));
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(b.got, want);
  // got[0] is the handshake, so got[36] is the frame's check byte, 0x60 for "ABC" padded.
  EXPECT_EQ(b.got[36], 0x60);
  EXPECT_FALSE(session_->SerialEntryOpen());
  EXPECT_EQ(session_->CurrentSerial(), Pad32("ABC"));

  // The monitor listens again: a report from the board is answered and shown.
  const auto p = sim::CoreBoardEventPayload(3, "\r\nafter the serial");
  // A real frame over the port, so only a monitor that resumed reading after the send can answer
  // it.
  board_.Write(BuildFrame(p.data(), p.size()));
  ExpectAck();
  EXPECT_TRUE(view_.WaitLogContains("\r\nafter the serial", 3000));
}

TEST_F(CoreSessionTest, EmptyEntrySendsOnlyCr) {
  Event(1, Pad32("KEEP"));
  ScriptedBoard b(board_);
  b.Start();
  EXPECT_TRUE(session_->SendSerial("", StopToken()));
  b.thread.join();
  // No handshake and no frame: the board keeps the serial it reported.
  EXPECT_EQ(b.got, std::vector<uint8_t>{0x0D});
  EXPECT_FALSE(session_->SerialEntryOpen());
  EXPECT_EQ(session_->CurrentSerial(), Pad32("KEEP"));
}

TEST_F(CoreSessionTest, SerialSendFailures) {
  struct Case {
    const char* name;
    int ignore, answer;
    size_t handshakes;
  };
  // The session makes at most ten handshakes; only an answer of 0x05 after one of them counts as
  // success. The successful case comes first, because the log is shared across cases and an
  // earlier failure text would stay in it.
  const Case cases[] = {
      {"handshake answered on the fourth try", 3, 0x05, 4},
      {"board refuses the serial", 0, 0x15, 1},
      {"board gives no answer", 0, -1, 1},
      {"board never shakes hands", 100, 0x05, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event(1, Pad32("X"));
    ScriptedBoard b(board_, c.ignore, c.answer);
    // Longer than ten unanswered handshakes take, so the script outlasts the session's tries.
    b.Start(3500);
    const bool ok = session_->SendSerial("SN9", StopToken());
    b.thread.join();
    // Drops whatever the session sent after the script stopped, so the next acknowledgement read
    // starts clean.
    board_.DiscardInput();
    size_t handshakes = 0;  // the "S" bytes before the frame
    for (size_t i = 0; i < b.got.size() && b.got[i] == 'S'; ++i) ++handshakes;
    EXPECT_EQ(handshakes, c.handshakes);
    // 3 ignored handshakes fit within ten tries; 100 never do.
    const bool wantOk = c.ignore < 10 && c.answer == 0x05;
    EXPECT_EQ(ok, wantOk);
    // A failed send leaves the entry window open for another try.
    EXPECT_EQ(session_->SerialEntryOpen(), !wantOk);
    EXPECT_EQ(view_.Log().find(kTextSerialFailed) != std::string::npos, !wantOk);
    Event(-1);
  }
}

TEST_F(CoreSessionTest, StopEndsASerialSendEarly) {
  Event(1, Pad32("X"));
  StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Fires well inside the ten-handshake span.
    stop.RequestStop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(session_->SendSerial("SN", stop.Token()));  // the board never answers
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // ten unanswered handshakes take 2 s
  // A stopped send is not reported as a failed serial.
  EXPECT_EQ(view_.Log().find(kTextSerialFailed), std::string::npos);
}

TEST(CoreTestSessionOpen, UnusableWorkbookStillWatchesTheBoard) {
  ol::test::TempDir tmp;
  // A file where the History folder belongs, so the workbook cannot be opened.
  tmp.Write("History", "a file where the folder should be");
  sim::SimPort board;
  ASSERT_TRUE(board.Open(sim::SimPortOptions{}));
  RecordingView view;
  CoreTestSession session(view, tmp / "History", FixedTime);
  const auto o = session.Open(board.SlavePath(), 115200);
  EXPECT_TRUE(o.portOk);
  EXPECT_FALSE(o.workbookOk);
  EXPECT_TRUE(o.monitorOk);
  const auto p = sim::CoreBoardEventPayload(1, Pad32("SN"));
  session.OnType1Message(p.data(), p.size());
  const auto q = sim::CoreBoardEventPayload(4, "\r\nok");
  session.OnType1Message(q.data(), q.size());
  // Events are still handled, but nothing is queued for a workbook that is not there.
  EXPECT_EQ(session.Workbook().PendingCount(), 0u);
  EXPECT_TRUE(session.WritePending().ok());
  Result w;
  EXPECT_EQ(session.ManualUpload(0, "fault", "SN", &w), "");
  // No refusal text comes back, but the write result reports the failure.
  EXPECT_FALSE(w.ok());  // the page must not call that a success
  EXPECT_TRUE(session.Close().ok());
}

TEST(CoreTestSessionOpen, PortThatCannotBeOpened) {
  ol::test::TempDir tmp;
  RecordingView view;
  CoreTestSession session(view, tmp / "History", FixedTime);
  const auto o = session.Open(tmp / "no-such-device", 115200);
  EXPECT_FALSE(o.portOk);
  EXPECT_FALSE(o.portError.ok());
  EXPECT_FALSE(session.IsOpen());
  // A failed port open stops before the History folder is made.
  EXPECT_FALSE(std::filesystem::exists(tmp / "History"));  // nothing else was done
}

TEST(CoreTestSessionBoard, WholeSimulatedBoardRun) {
  ol::test::TempDir tmp;
  // Default board options here, not the paced ones the page test uses.
  sim::CoreBoardModel model(sim::SimPortOptions{}, sim::DefaultCoreBoardOptions());
  std::string error;
  ASSERT_TRUE(model.Start(&error)) << error;
  RecordingView view;
  CoreTestSession session(view, tmp / "History", FixedTime);
  const auto o = session.Open(model.SlavePath(), 115200);
  ASSERT_TRUE(o.portOk && o.workbookOk && o.monitorOk);
  // The operator powers the board once the port is open; the monitor clears the input
  // as it starts, so a report sent in that instant would be lost as on a real line.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  model.PowerOn();
  // The serial is sent only once the board has asked for it.
  ASSERT_TRUE(view.WaitSerialRequests(1, 10000));
  EXPECT_TRUE(session.SendSerial("SN-E2E-01", StopToken()));
  ASSERT_TRUE(view.WaitEnded(20000));
  ASSERT_TRUE(model.WaitForRuns(1, 5000));
  EXPECT_TRUE(session.Close().ok());

  const auto runs = model.Runs();
  ASSERT_EQ(runs.size(), 1u);
  for (const auto& e : runs[0].errors) ADD_FAILURE() << "board: " << e;
  // The board saw its start-up report answered.
  EXPECT_TRUE(runs[0].startAnswered);
  EXPECT_EQ(runs[0].acks, runs[0].reports);
  ASSERT_EQ(runs[0].serials.size(), 1u);
  EXPECT_EQ(runs[0].serials[0], Pad32("SN-E2E-01"));
  EXPECT_NE(view.Log().find("Core board self-test V1.02\r\n"), std::string::npos);
  EXPECT_NE(view.Log().find("内存检测中...\r\n"), std::string::npos);
  test::ExpectWorkbookRows(tmp / "History/20261212.xls", test::DemoBoardRows("SN-E2E-01", "09:05:07"));
}

}  // namespace
}  // namespace ol::coretest
