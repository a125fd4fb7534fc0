// The configuration download against a terminal scripted byte for byte: the menu
// choice, the handshake with its identification block and free space, the blocks with
// their sizes, end bytes and confirmation lengths, and the failures answered with NAK.
#include <gtest/gtest.h>

#include "console/ConsoleSession.h"
#include "serial/ScriptedPort.h"
#include "tests/console/ConsoleTestSupport.h"

using namespace ol::console;
using namespace oltest;

namespace {

Bytes Le32(int32_t v) {
  Bytes b(4);
  PutLe32(b, 0, static_cast<uint32_t>(v));
  return b;
}

// The frame a terminal expects for block k of a table, written out independently.
Bytes ExpectedBlock(const Bytes& file, size_t k, size_t size, bool last) {
  Bytes f = {0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
  uint8_t x = 0;
  for (size_t i = 0; i < size; ++i) {
    const size_t at = k * 4096 + i;
    const uint8_t b = at < file.size() ? file[at] : 0xFF;
    f.push_back(b);
    x ^= b;
  }
  f.push_back(x);
  f.push_back(last ? 0x03 : 0x17);
  return f;
}

struct Download : ScriptedConsole {
  TempFiles tmp;
  Bytes file;

  explicit Download(size_t length) {
    Bytes body(length - 64);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 5);
    file = MakePct(kNovaTag, body, "NOVA", "0100");
    EXPECT_TRUE(files.LoadConfig(tmp.Write("t.pct", file), ConfigNeed::Any).ok);
  }

  // The terminal's handshake up to the header's acknowledgement.
  void Handshake(int32_t freeSpace, const Bytes& id = {0x12, 0x34, 0x26, 0x03}) {
    port.Expect(B("3")).Reply(B("HandShaking..."));
    port.Expect(B("P")).Reply({0x00}, 500);  // a poll that brings another byte
    port.Expect(B("P")).Reply({0x55});
    Bytes rest = {'V', '1', '0', '0', 0x02, static_cast<uint8_t>(id.size() >> 8), static_cast<uint8_t>(id.size())};
    rest.insert(rest.end(), id.begin(), id.end());
    rest.push_back('F');
    const Bytes space = Le32(freeSpace);
    rest.insert(rest.end(), space.begin(), space.end());
    port.Reply(rest);
  }
  void HeaderAck() {
    port.Expect({0x06});
    port.Expect(Bytes(file.begin(), file.begin() + 32)).Reply({0x06});
  }
};

}  // namespace

TEST(HandshakeDownload, BlockSizesEndBytesAndConfirmationLengths) {
  struct Case {
    size_t length;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {300, {512}},
      {4096, {4096}},
      {4097, {4096, 256}},
      {41000, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Download d(c.length);
    d.Handshake(static_cast<int32_t>(c.length));  // free space equal to the table is enough
    d.HeaderAck();
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      const bool last = k + 1 == c.sizes.size();
      // The confirmation text carries the block number: 12 bytes up to block 9, then 13.
      Bytes reply = {0x05};
      Bytes text = B(std::string(k + 1 < 10 ? 12 : 13, 'c'));
      reply.insert(reply.end(), text.begin(), text.end());
      d.port.Expect(ExpectedBlock(d.file, k, c.sizes[k], last)).Reply(reply);
    }
    d.port.Reply(B("Download OK")).Reply(B("Config updated.\r\n  "));
    d.port.Expect(B("0")).Reply(B("menu"));
    d.port.Expect(B("0"));
    d.session.ConfigDownload();
    EXPECT_TRUE(d.port.Mismatch().empty()) << d.port.Mismatch();
    EXPECT_TRUE(d.port.ScriptDone());
    const std::string text = d.view.Text();
    EXPECT_NE(text.find("Tol: ( " + std::to_string(c.sizes.size()) + " Frames )\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Download OKConfig updated."), std::string::npos) << text;
    EXPECT_EQ(d.session.failures.load(), 0);
    size_t reads12 = 0, reads13 = 0;
    for (const std::string& line : d.port.Log()) {
      reads12 += line.rfind("read 12/12", 0) == 0;
      reads13 += line.rfind("read 13/13", 0) == 0;
    }
    EXPECT_EQ(reads12, std::min<size_t>(c.sizes.size(), 9));
    EXPECT_EQ(reads13, c.sizes.size() > 9 ? c.sizes.size() - 9 : 0);
  }
}

TEST(HandshakeDownload, Failures) {
  struct Case {
    const char* what;
    int32_t freeSpaceDelta;
    Bytes id;
    const char* text;
  };
  const Case cases[] = {
      {"one byte short of space", -1, {0x12, 0x34, 0x26, 0x03}, "握手失败, POS空间不足!\r\n"},
      {"check byte wrong", 0, {0x12, 0x34, 0x27, 0x03}, "握手失败, 硬件序列号错误!\r\n"},
      {"no ETX", 0, {0x12, 0x34, 0x26, 0x04}, "握手失败, 硬件序列号错误!\r\n"},
      {"empty block", 0, {}, "握手失败, 硬件序列号错误!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(300);
    d.Handshake(300 + c.freeSpaceDelta, c.id);
    d.port.Expect({0x15});
    d.session.ConfigDownload();
    EXPECT_TRUE(d.port.Mismatch().empty()) << d.port.Mismatch();
    EXPECT_TRUE(d.port.ScriptDone());
    EXPECT_NE(d.view.Text().find(c.text), std::string::npos) << d.view.Text();
    EXPECT_EQ(d.session.failures.load(), 1);
  }
}

TEST(HandshakeDownload, SingleByteIdentificationPasses) {
  Download d(300);
  d.Handshake(1000, {0x03});
  d.HeaderAck();
  d.port.Expect(ExpectedBlock(d.file, 0, 512, true)).Reply({0x05});
  // The confirmation text and the tail are not evaluated: the menu is left with "0", "0".
  d.port.Expect(B("0")).Expect(B("0"));
  d.session.ConfigDownload();
  EXPECT_TRUE(d.port.Mismatch().empty()) << d.port.Mismatch();
  EXPECT_TRUE(d.port.ScriptDone());
  EXPECT_EQ(d.session.failures.load(), 0);
}

TEST(HandshakeDownload, WithoutHandShakingTextOrFileTheMenuIsAnswered) {
  {
    Download d(300);
    d.port.Expect(B("3")).Reply(B("garbage"));
    d.port.Expect({0x15});
    d.session.ConfigDownload();
    EXPECT_TRUE(d.port.ScriptDone());
    EXPECT_EQ(d.view.Text(), "请重启针床，再试一次!\r\n");
  }
  {
    ScriptedConsole c;  // the dialog is cancelled
    c.port.Expect(B("0"));
    c.session.ConfigDownload();
    EXPECT_TRUE(c.port.ScriptDone());
    EXPECT_EQ(c.view.asked, std::vector<std::string>{"config"});
  }
}

TEST(HandshakeDownload, StopEndsThePollingWithoutAnswer) {
  Download d(300);
  d.port.UseStopSource(d.stop);
  d.port.Expect(B("3")).Reply(B("HandShaking"));
  for (int i = 0; i < 5; ++i) d.port.Expect(B("P"));
  d.port.Stop(10);
  d.session.ConfigDownload();
  EXPECT_TRUE(d.stop.StopRequested());
  // Nothing after the polls: no NAK for a stop.
  const Bytes& w = d.port.Written();
  EXPECT_EQ(std::count(w.begin(), w.end(), 0x15), 0);
}
