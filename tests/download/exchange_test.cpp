// One whole download against a terminal scripted by hand on the far end of a pty,
// checking every byte the tool sends: wake-up, handshake, the module list with a
// delete entry, the delete marker and the data frame messages with their frame
// numbers and last-frame flags, and the progress the worker reports on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <string>

#include "download/DownloadSession.h"
#include "download/TerminalLink.h"
#include "sim/TerminalModel.h"
#include "tests/download/PtyPeer.h"
#include "tests/download/SessionFixtures.h"

using namespace oltest;

namespace {

void Le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void SetLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-16 with polynomial 0x1021, start 0xFFFF, bit by bit (independent of the tool's table).
uint16_t Crc16(const Bytes& b) {
  uint16_t c = 0xFFFF;
  for (uint8_t x : b) {
    c ^= static_cast<uint16_t>(x << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

// The terminal's side of the link layer, written out plainly.
class ScriptedTerminal {
 public:
  explicit ScriptedTerminal(PtyPeer& peer) : peer_(peer) {}

  std::string error;

  bool Expect(const Bytes& want, uint32_t timeoutMs, const char* what) {
    const Bytes got = peer_.Read(want.size(), timeoutMs);
    if (got != want && error.empty()) error = what;
    return got == want;
  }

  // Reads one frame: header, data, check byte, 0x03.
  Bytes ReadFrame() {
    Bytes f = peer_.Read(8, 2000);
    if (f.size() < 8) return {};
    const size_t n = f[6] | (f[7] << 8);
    const Bytes rest = peer_.Read(n + 2, 2000);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }

  // Receives one message of the tool, acknowledging each 'Q' frame, until its 'E'.
  Bytes RecvMessage(uint16_t frameSize) {
    Bytes data;
    for (uint16_t seq = 1;; ++seq) {
      const Bytes f = ReadFrame();
      if (f == Frame('E', 0, {})) return data;
      const Bytes payload(f.size() >= 10 ? f.begin() + 8 : f.begin(), f.size() >= 10 ? f.end() - 2 : f.begin());
      if (f.size() < 10 || f != Frame('Q', seq, payload) || payload.size() > frameSize) {
        if (error.empty()) error = "bad frame from the tool";
        return data;
      }
      data.insert(data.end(), payload.begin(), payload.end());
      peer_.Write(Ack(seq));
    }
  }

  void SendMessage(const Bytes& msg, uint16_t frameSize) {
    uint16_t seq = 1;
    for (size_t off = 0; off < msg.size(); off += frameSize, ++seq) {
      const size_t n = std::min<size_t>(frameSize, msg.size() - off);
      peer_.Write(Frame('Q', seq, Bytes(msg.begin() + off, msg.begin() + off + n)));
      if (!Expect(Ack(seq), 2000, "acknowledgement from the tool")) return;
    }
    peer_.Write(Frame('E', 0, {}));
  }

  void Reply(uint16_t startFrame, uint16_t frameSize) {
    Bytes r = {0x00, 0x00, 0x00, 'P'};
    Le16(r, startFrame);
    r.push_back(0);
    r.push_back(0);
    SendMessage(r, frameSize);
  }

 private:
  PtyPeer& peer_;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.OpenPort(port));
  }

  TempHome home;
  PtyPeer peer;
  ol::SerialComm port;
};

TEST_F(ExchangeTest, WholeDownloadIsByteExact) {
  constexpr uint16_t L = 512;  // a data frame message (1032 bytes) spans three link frames
  const ModuleSpec app{.kind = "APP", .name = "PAYAPP", .imageSize = 1500, .importantSize = 60, .fill = 7};
  const std::string modulePath = home.Path() + "/PAYAPP.APP";
  WriteFile(modulePath, MakeModule(app));
  const FileBytes file = MakeModule(app);
  const std::string basePath = home.Path() + "/base.pkg";
  WriteFile(basePath, MakeBasePackage({{"NOVA-VEX32-DRV", "PRINTER", "P58", "01-06-03",
                                        MakeModule({.kind = "DRV", .name = "PRINTER", .type = "P58"})}}));

  ol::sim::InstalledModule temp;
  temp.tag = "NOVA-VEX32-RAM";
  temp.name = "FactTestSRAM";
  temp.type = "RAM";
  temp.version = "01-00-00";
  temp.cls = "System";
  temp.size = 4000;  // kept as 4096 (512-byte units)
  temp.byte100 = 0x7E;
  temp.status = 0;
  ol::sim::PackageDescription pkg;
  pkg.modules = {temp};

  ScriptedTerminal t(peer);
  auto terminal = std::async(std::launch::async, [&] {
    std::vector<Bytes> got;
    // Probes are echoed and the confirm answered (probes already on their way when
    // the tool confirms are echoed too), until the handshake's 'P' comes.
    bool handshake = false;
    for (int i = 0; i < 200 && !handshake; ++i) {
      const Bytes b = peer.Read(1, 500);
      if (b == Bytes{0xAD} || b == Bytes{0x02}) peer.Write(b);
      handshake = b == Bytes{'P'};
    }
    if (handshake) {
      peer.WriteByte('Q');
      if (t.Expect(Bytes{'Q'}, 1000, "handshake 'Q' back")) {
        t.SendMessage(ol::sim::BuildTerminalInfo("VER4.0", L), 128);
        t.SendMessage(ol::sim::BuildPackageInfo(pkg), L);
        got.push_back(t.RecvMessage(L));  // module list
        t.Reply(0, L);
        for (int i = 0; i < 3; ++i) {  // delete marker, two data frames
          got.push_back(t.RecvMessage(L));
          t.Reply(0, L);
        }
      }
    } else {
      t.error = "no handshake";
    }
    if (!t.error.empty()) peer.CloseMaster();  // the tool's run ends instead of waiting on
    return got;
  });

  ol::DownloadJob job;
  job.ownRun = false;
  job.basePackagePath = basePath;
  job.files = {{modulePath, ol::ClassifyFile(modulePath, std::span<const uint8_t>(file.data(), 256), file.size()).record}};
  RecordingView view;
  const int result = ol::RunDownloadWorker(job, view, port);
  const auto got = terminal.get();
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(result, 0) << view.LastStatus();
  ASSERT_EQ(got.size(), 4u);

  const FileBytes image = ExpectedImage(app, "Supervisor");
  Bytes list = {0x03, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
  Le16(list, 2);
  Le16(list, 0);
  // The delete entry: the terminal's 104 bytes (its byte 100 included) with the size in
  // 512-byte units, operation 1 and status 0.
  Bytes del = ol::sim::BuildModuleEntry(temp);
  SetLe32(del, 0, 4096);
  del[101] = 1;
  del[102] = 0;
  list.insert(list.end(), del.begin(), del.end());
  ol::sim::InstalledModule entry;
  entry.size = 1500;
  entry.crc = Crc16(image);
  entry.attribute = 0x11223344;
  entry.importantSize = 60;
  entry.tag = "NOVA-VEX32-APP";
  entry.name = "PAYAPP";
  entry.type = "T1";
  entry.version = "01-06-03";
  entry.cls = "Supervisor";
  entry.operation = 2;
  const Bytes e = ol::sim::BuildModuleEntry(entry);
  list.insert(list.end(), e.begin(), e.end());
  EXPECT_EQ(got[0], list);

  EXPECT_EQ(got[1], (Bytes{0x05, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00}));
  Bytes f1 = {0x05, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00};
  f1.insert(f1.end(), image.begin(), image.begin() + 1024);
  EXPECT_EQ(got[2], f1);
  Bytes f2 = {0x05, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00};
  f2.insert(f2.end(), image.begin() + 1024, image.end());
  EXPECT_EQ(got[3], f2);

  // Progress: negotiation 0..7 in its steps, then the transfer over the three frames.
  std::vector<std::pair<int, int>> ranges;
  std::vector<std::vector<int>> positions;
  for (const auto& ev : view.Events()) {
    if (ev.kind == RecordingView::Event::Range) {
      ranges.emplace_back(ev.a, ev.b);
      positions.emplace_back();
    } else if (ev.kind == RecordingView::Event::Pos && !positions.empty()) {
      positions.back().push_back(ev.a);
    }
  }
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], std::make_pair(0, 300));
  EXPECT_EQ(ranges[1], std::make_pair(0, 10));
  EXPECT_EQ(ranges[2], std::make_pair(0, 7));
  EXPECT_EQ(ranges[3], std::make_pair(0, 3));
  EXPECT_EQ(positions[1], std::vector<int>{0});
  EXPECT_EQ(positions[2], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(positions[3], (std::vector<int>{0, 1, 2, 3, 3}));
  EXPECT_EQ(view.Statuses(), (std::vector<std::string>{"正在连接POS...", "正在进行握手...", "正在下装文件..."}));
}

// Stops during the waits of the handshake and of the installed package, against the
// hand-scripted terminal: the run ends at its next stop point within the bound.
TEST_F(ExchangeTest, AStopEndsTheHandshakeAndThePackageWaitsAtOnce) {
  for (const bool duringHandshake : {true, false}) {
    SCOPED_TRACE(duringHandshake ? "handshake" : "installed package");
    PtyPeer line;
    ol::SerialComm linePort;
    ASSERT_TRUE(line.OpenPort(linePort));
    RecordingView view;
    linePort.SetStopToken(view.Token());
    ScriptedTerminal t(line);
    auto terminal = std::async(std::launch::async, [&] {
      Bytes seen;
      bool handshake = false;
      for (int i = 0; i < 200 && !handshake; ++i) {
        const Bytes b = line.Read(1, 500);
        if (b == Bytes{0xAD} || b == Bytes{0x02}) line.Write(b);
        handshake = b == Bytes{'P'};
      }
      if (!handshake) return seen;
      if (duringHandshake) {
        // 'P' after 'P' stays unanswered; the stop comes 150 ms in.
        ol::MonotonicSleepUs(150000);
        view.RequestStop();
        return line.ReadUntilQuiet(300);
      }
      line.WriteByte('Q');
      if (!t.Expect(Bytes{'Q'}, 1000, "handshake 'Q' back")) return seen;
      t.SendMessage(ol::sim::BuildTerminalInfo("VER4.0", 256), 128);
      // The installed package is slow to come (the tool would wait 3 x 8 s); the stop
      // comes 150 ms in, and the abort the stop sends is received and acknowledged.
      ol::MonotonicSleepUs(150000);
      view.RequestStop();
      return t.RecvMessage(256);
    });
    ol::DownloadJob job;
    job.ownRun = false;
    const int result = ol::RunDownloadWorker(job, view, linePort);
    const Bytes seen = terminal.get();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(view.LastStatus(), "用户取消操作!");
    if (duringHandshake) {
      // What follows the stop: no further handshake byte after the one wake-up probe
      // that leads to the stop check ('P's sent before the stop may still be there).
      Bytes after(std::find_if(seen.begin(), seen.end(), [](uint8_t b) { return b != 'P'; }), seen.end());
      EXPECT_LE(after.size(), 1u);
      if (!after.empty()) EXPECT_EQ(after[0], 0xAD);
    } else {
      EXPECT_EQ(t.error, "");
      EXPECT_EQ(seen, (Bytes{2, 0x00, 0x50, 0x10})) << "the abort of a stop before the module list";
    }
    const double ms = StopToEndMs(view, duringHandshake ? "handshake" : "installed-package wait (abort acknowledged)");
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopBoundInTestsMs);
  }
}

}  // namespace
