// TIM card send and get workers over a real pty against the TIM terminal model.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/temp_dir.h"
#include "sim/TimTerminalModel.h"
#include "timcard/TimTransfer.h"

namespace ol::tim {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::TimTerminalModel;
using test::TempDir;

// Records every call a transfer makes on its view. Each method takes mu, and Statuses returns a
// copy made under it. The other fields are read directly once RunTimSend or RunTimGet has
// returned.
class RecordingView : public TimView {
 public:
  void Status(const std::string& t) override {
    std::lock_guard<std::mutex> lk(mu);
    statuses.push_back(t);
  }
  void ClearPaths() override {
    std::lock_guard<std::mutex> lk(mu);
    ++clears;
  }
  void SetRowPath(size_t row, const std::string& path) override {
    std::lock_guard<std::mutex> lk(mu);
    paths.emplace_back(row, path);
  }
  void AppendRow(const std::string& fid) override {
    std::lock_guard<std::mutex> lk(mu);
    appended.push_back(fid);
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> lk(mu);
    return statuses;
  }
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::pair<size_t, std::string>> paths;
  std::vector<std::string> appended;
  int clears = 0;
};

// The i / 256 term shifts each 256-byte block by one: i = 0 and i = 256 give seed and seed + 1
// rather than equal bytes. The seed makes each file's bytes differ.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 256);
  return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Joins a terminal model on a pty to an OverlappedComm opened on its slave side at kTimBaud.
// Members are destroyed in reverse order, so port is destroyed before model.
struct Rig {
  explicit Rig(TimTerminalModel::Role role, std::vector<sim::TimFile> files = {})
      : model(sim::SimPortOptions{}, role, std::move(files)) {}
  bool Open(std::string* error) {
    if (!model.Start(error)) return false;
    if (!port.Open(model.SlavePath())) {
      *error = port.LastOpenResult().detail;
      return false;
    }
    port.Configure(kTimBaud);
    return true;
  }
  TimTerminalModel model;
  OverlappedComm port;
  RecordingView view;
  StopSource stop;
};

TEST(TimSend, WholeSendArrivesByteForByte) {
  TempDir tmp;
  // The sizes 1, 300 and kMaxSendFile cover a single byte and the largest file that CheckSendRows
  // accepts.
  const Bytes a = Pattern(1, 1), b = Pattern(300, 2), c = Pattern(kMaxSendFile, 3);
  tmp.Write("a.bin", Str(a));
  tmp.Write("b.bin", Str(b));
  tmp.Write("c.bin", Str(c));
  // The lower-case "ef1a" still arrives as FID 0xEF1A, and a missing file in a middle row does not
  // stop the send, which still ends in Success.
  std::vector<TimRow> rows = {{"EF16", "", tmp / "a.bin"}, {"EF17", "", ""},
                              {"EF18", "", tmp / "b.bin"}, {"EF19", "", tmp / "missing.bin"},
                              {"ef1a", "", tmp / "c.bin"}};
  Rig rig(TimTerminalModel::Role::Receiver);
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  EXPECT_EQ(RunTimSend(rig.port, rows, rig.view, rig.stop.Token()), TimOutcome::Success);
  // RunTimSend closes the port before it returns.
  EXPECT_FALSE(rig.port.IsOpen());
  EXPECT_EQ(rig.view.Statuses(), (std::vector<std::string>{kTextHandshake, kTextSendProtocol,
                                                            kTextSendingFiles, kTextSendOk}));
  ASSERT_TRUE(rig.model.WaitSessions(1, 3000));
  const auto s = rig.model.Sessions().at(0);
  EXPECT_TRUE(s.openerOk);
  EXPECT_TRUE(s.completed);
  ASSERT_EQ(s.files.size(), 3u);  // the row without a path and the missing file are skipped
  EXPECT_EQ(s.files[0].fid, 0xEF16);
  EXPECT_EQ(s.files[0].data, a);
  EXPECT_EQ(s.files[1].fid, 0xEF18);
  EXPECT_EQ(s.files[1].data, b);
  EXPECT_EQ(s.files[2].fid, 0xEF1A);
  EXPECT_TRUE(s.files[2].data == c);
}

TEST(TimSend, TerminalFaultsEndTheSendWithTheirTexts) {
  TempDir tmp;
  tmp.Write("a.bin", "abc");
  tmp.Write("b.bin", "def");
  const std::vector<TimRow> rows = {{"EF16", "", tmp / "a.bin"}, {"EF17", "", tmp / "b.bin"}};
  // wrong-fid fails after the first file has been taken, with kTextReplyFailed. refuse-opener
  // fails before any file, with kTextProtocolReplyFailed.
  struct Case {
    const char* fault;
    const char* text;
    size_t files;
  } cases[] = {
      {"wrong-fid", kTextReplyFailed, 1},
      {"refuse-opener", kTextProtocolReplyFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Rig rig(TimTerminalModel::Role::Receiver);
    rig.model.SetFault(c.fault, 1);
    std::string error;
    ASSERT_TRUE(rig.Open(&error)) << error;
    EXPECT_EQ(RunTimSend(rig.port, rows, rig.view, rig.stop.Token()), TimOutcome::Failed);
    EXPECT_EQ(rig.view.Statuses().back(), c.text);
    ASSERT_TRUE(rig.model.WaitSessions(1, 5000));
    const auto s = rig.model.Sessions().at(0);
    EXPECT_EQ(s.files.size(), c.files);
    EXPECT_FALSE(s.completed);  // no "TimCardSendOK" after a failure
    EXPECT_FALSE(rig.port.IsOpen());
  }
}

TEST(TimSend, SilentTerminalHearsPEvery300msUntilStopped) {
  TempDir tmp;
  tmp.Write("a.bin", "abc");
  Rig rig(TimTerminalModel::Role::Receiver);
  rig.model.SetFault("no-q", 1);
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  // Stops after 1 s. With a P at 0, 300, 600 and 900 ms, about four reach the terminal, and the
  // range of 3 to 5 leaves room for timing.
  std::thread stopper([&] {
    SleepUs(1000000);
    rig.stop.RequestStop();
  });
  const uint64_t t0 = TickMs();
  EXPECT_EQ(RunTimSend(rig.port, {{"EF16", "", tmp / "a.bin"}}, rig.view, rig.stop.Token()),
            TimOutcome::Cancelled);
  const uint64_t dt = TickMs() - t0;
  stopper.join();
  // The run must end within half a second of the stop.
  EXPECT_LT(dt, 1500u);
  EXPECT_EQ(rig.view.Statuses(), (std::vector<std::string>{kTextHandshake, kTextCancelled}));
  // Waits 50 ms so that bytes still in the pty reach the model before Received is read.
  SleepUs(50000);
  const Bytes got = rig.model.Received();
  EXPECT_GE(got.size(), 3u);
  EXPECT_LE(got.size(), 5u);
  for (uint8_t b : got) EXPECT_EQ(b, 'P');
}

TEST(TimSend, UnpluggedTerminalEndsTheHandshake) {
  Rig rig(TimTerminalModel::Role::Receiver);
  rig.model.SetFault("no-q", 1);
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  // Unplugging the terminal 200 ms in ends the handshake as Failed with kTextPortGone, without any
  // stop being asked for.
  std::thread puller([&] {
    SleepUs(200000);
    rig.model.Unplug();
  });
  const uint64_t t0 = TickMs();
  EXPECT_EQ(RunTimSend(rig.port, {{"EF16", "", "/nonexistent"}}, rig.view, rig.stop.Token()),
            TimOutcome::Failed);
  puller.join();
  EXPECT_LT(TickMs() - t0, 2000u);
  EXPECT_EQ(rig.view.Statuses().back(), kTextPortGone);
}

TEST(TimSend, TableChecks) {
  TempDir tmp;
  tmp.Write("ok.bin", "x");
  tmp.Write("big.bin", std::string(kMaxSendFile + 1, 'x'));
  tmp.Write("edge.bin", std::string(kMaxSendFile, 'x'));
  // An empty first FID reports no files even though its row has a path. Rows after an empty FID
  // are never looked at, so "gone" there is not reported. A missing file or a folder gives its
  // path followed by kTextBadPath and sets pathFault. One byte over kMaxSendFile gives
  // kTextTooLarge, and exactly kMaxSendFile passes with an empty text.
  struct Case {
    const char* name;
    std::vector<TimRow> rows;
    std::string text;
    bool pathFault;
  } cases[] = {
      {"no rows", {}, kTextNoFiles, false},
      {"first FID empty", {{"", "", tmp / "ok.bin"}, {"EF16", "", tmp / "ok.bin"}}, kTextNoFiles, false},
      {"no paths", {{"EF16", "", ""}, {"EF17", "", ""}}, kTextNoFiles, false},
      {"missing file", {{"EF16", "", tmp / "ok.bin"}, {"EF17", "", tmp / "gone.bin"}},
       tmp / "gone.bin" + kTextBadPath, true},
      {"folder", {{"EF16", "", tmp.dir()}}, tmp.dir() + kTextBadPath, true},
      {"too large", {{"EF16", "", tmp / "big.bin"}}, tmp / "big.bin" + kTextTooLarge, true},
      {"largest", {{"EF16", "", tmp / "edge.bin"}}, "", false},
      {"after an empty FID nothing is looked at", {{"EF16", "", tmp / "ok.bin"}, {"", "", ""}, {"EF17", "", tmp / "gone"}}, "", false},
  };
  for (const auto& c : cases) {
    const SendCheck check = CheckSendRows(c.rows);
    EXPECT_EQ(check.text, c.text) << c.name;
    EXPECT_EQ(check.pathFault, c.pathFault) << c.name;
  }
  // The payload is the two FID bytes, then the data length low byte first, then the data. A length
  // of 3 gives 03 00, and 0x1234 gives 34 12.
  EXPECT_EQ(FilePayload("EF16", Bytes{9, 8, 7}), (Bytes{0xEF, 0x16, 0x03, 0x00, 9, 8, 7}));
  EXPECT_EQ(FilePayload("EF16", Bytes(0x1234, 0)).at(2), 0x34);
  EXPECT_EQ(FilePayload("EF16", Bytes(0x1234, 0)).at(3), 0x12);
}

TEST(TimGet, WholeGetStoresFilesAndAppendsUnknownFids) {
  TempDir tmp;
  const Bytes ef16 = Pattern(1000, 5), unknown = Pattern(32764, 6), empty;
  // 0x1234 is in no row, so it is appended as row 3 with the FID text "1234". The empty EF18 is
  // still written, as an empty file.
  Rig rig(TimTerminalModel::Role::Sender, {{0xEF16, ef16}, {0x1234, unknown}, {0xEF18, empty}});
  // The old paths are cleared once at the start, so EF17, which the terminal does not send, ends
  // with an empty path.
  std::vector<TimRow> rows = {{"EF16", "", "old"}, {"EF17", "", "old"}, {"EF18", "", ""}};
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  EXPECT_EQ(RunTimGet(rig.port, rows, tmp.dir(), rig.view, rig.stop.Token()), TimOutcome::Success);
  EXPECT_EQ(rig.view.Statuses(), (std::vector<std::string>{kTextHandshake, kTextRecvProtocol,
                                                            kTextReceivingFiles, kTextGetOk}));
  EXPECT_EQ(rig.view.clears, 1);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].path, tmp / "EF16.bin");
  EXPECT_EQ(rows[1].path, "");
  EXPECT_EQ(rows[2].path, tmp / "EF18.bin");
  EXPECT_EQ(rows[3].fid, "1234");
  EXPECT_EQ(rows[3].path, tmp / "1234.bin");
  EXPECT_EQ(rig.view.appended, std::vector<std::string>{"1234"});
  // SetRowPath calls follow arrival order (EF16, 1234, EF18), not row order.
  EXPECT_EQ(rig.view.paths, (std::vector<std::pair<size_t, std::string>>{
                                {0, tmp / "EF16.bin"}, {3, tmp / "1234.bin"}, {2, tmp / "EF18.bin"}}));
  EXPECT_EQ(tmp.Read("EF16.bin"), Str(ef16));
  EXPECT_TRUE(tmp.Read("1234.bin") == Str(unknown));
  EXPECT_EQ(tmp.Read("EF18.bin"), "");
  ASSERT_TRUE(rig.model.WaitSessions(1, 3000));
  const auto s = rig.model.Sessions().at(0);
  EXPECT_TRUE(s.completed);
  // The recorded replies are 06 01 first, then each file's FID bytes in arrival order, then 06 06.
  EXPECT_EQ(s.replies, (std::vector<Bytes>{{0x06, 0x01}, {0xEF, 0x16}, {0x12, 0x34}, {0xEF, 0x18}, {0x06, 0x06}}));
  EXPECT_FALSE(rig.port.IsOpen());
}

TEST(TimGet, SendOkFirstIsSuccessWithNothingWritten) {
  TempDir tmp;
  // A terminal with no files ends straight away. The get succeeds, writes nothing and sets no
  // path, and only the first and last replies are recorded.
  Rig rig(TimTerminalModel::Role::Sender);
  std::vector<TimRow> rows = {{"EF16", "", ""}};
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  EXPECT_EQ(RunTimGet(rig.port, rows, tmp.dir(), rig.view, rig.stop.Token()), TimOutcome::Success);
  EXPECT_EQ(rig.view.Statuses().back(), kTextGetOk);
  EXPECT_TRUE(rig.view.paths.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));
  ASSERT_TRUE(rig.model.WaitSessions(1, 3000));
  EXPECT_EQ(rig.model.Sessions().at(0).replies, (std::vector<Bytes>{{0x06, 0x01}, {0x06, 0x06}}));
}

TEST(TimGet, FileLongerThanItsFrameIsRefusedAndNotWritten) {
  TempDir tmp;
  Rig rig(TimTerminalModel::Role::Sender, {{0xEF16, Pattern(50, 1)}});
  // With this fault the file is longer than its frame. The get refuses it with 05 05, writes
  // nothing and fails with kTextFileShort.
  rig.model.SetFault("short-file", 1);
  std::vector<TimRow> rows = {{"EF16", "", ""}};
  std::string error;
  ASSERT_TRUE(rig.Open(&error)) << error;
  EXPECT_EQ(RunTimGet(rig.port, rows, tmp.dir(), rig.view, rig.stop.Token()), TimOutcome::Failed);
  EXPECT_EQ(rig.view.Statuses().back(), kTextFileShort);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));
  ASSERT_TRUE(rig.model.WaitSessions(1, 3000));
  const auto s = rig.model.Sessions().at(0);
  EXPECT_TRUE(s.refused);
  EXPECT_EQ(s.replies.back(), (Bytes{0x05, 0x05}));
}

TEST(TimGet, StopDuringHandshakeAndUnwritableFolder) {
  {
    TempDir tmp;
    Rig rig(TimTerminalModel::Role::Receiver);  // never writes "P"
    std::vector<TimRow> rows;
    std::string error;
    ASSERT_TRUE(rig.Open(&error)) << error;
    // A stop 400 ms into the handshake must end the get as Cancelled within 1.5 s, with no status
    // between the handshake and the cancel.
    std::thread stopper([&] {
      SleepUs(400000);
      rig.stop.RequestStop();
    });
    const uint64_t t0 = TickMs();
    EXPECT_EQ(RunTimGet(rig.port, rows, tmp.dir(), rig.view, rig.stop.Token()), TimOutcome::Cancelled);
    stopper.join();
    EXPECT_LT(TickMs() - t0, 1500u);
    EXPECT_EQ(rig.view.Statuses(), (std::vector<std::string>{kTextHandshake, kTextCancelled}));
  }
  {
    TempDir tmp;
    Rig rig(TimTerminalModel::Role::Sender, {{0xEF16, Pattern(10, 1)}});
    std::vector<TimRow> rows = {{"EF16", "", ""}};
    std::string error;
    ASSERT_TRUE(rig.Open(&error)) << error;
    // A folder that does not exist cannot take the file, so the get fails with
    // kTextCreateFileFailed and replies 05 05, as for a refused file.
    EXPECT_EQ(RunTimGet(rig.port, rows, tmp / "no/such/folder", rig.view, rig.stop.Token()), TimOutcome::Failed);
    EXPECT_EQ(rig.view.Statuses().back(), kTextCreateFileFailed);
    ASSERT_TRUE(rig.model.WaitSessions(1, 3000));
    EXPECT_EQ(rig.model.Sessions().at(0).replies.back(), (Bytes{0x05, 0x05}));
  }
}

}  // namespace
}  // namespace ol::tim
