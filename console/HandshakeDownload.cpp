// The configuration download: the terminal's menu choice, the handshake in which it
// identifies itself and reports its free space, and the table in numbered blocks.
#include <cstring>
#include <string>

#include "console/ConsoleSession.h"
#include "download/Bytes.h"
#include "platform/Gbk.h"

namespace ol::console {

namespace {
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kEnq = 0x05;
}  // namespace

// The terminal's menu choice is answered with "3" to start a download or "0" to decline. A
// NOVA-VEX32-PCT file must be ticked, or the operator is asked for one. After a good transfer, two
// status texts are read and shown, and the menu is answered with "0" twice.
void ConsoleSession::ConfigDownload() {
  // Drain what the terminal is still writing.
  uint8_t scratch[256];
  while (port_.IsOpen() && !Stopped() && ReadSome(scratch, sizeof scratch, 200) > 0) port_.PurgeInput();
  if (Stopped()) return;

  ConfigSnapshot s = files_.Snapshot();
  if (!(s.configTicked && s.kind == ConfigKind::NovaPct)) {
    if (!LoadConfig(ConfigNeed::NovaPct)) {
      if (!Stopped()) WriteText("0");
      return;
    }
    // LoadConfig changes the loaded files, so the earlier snapshot is stale and must be taken
    // again.
    s = files_.Snapshot();
  }
  if (s.kind != ConfigKind::NovaPct || s.configLength <= 0) {
    WriteText("0");
    return;
  }
  WriteText("3");
  ++exchanges;
  // BlockTransfer runs only when Handshake succeeded, and one NAK answers a failure of either.
  if (!Handshake(s.configLength, s.pctHeader) || !BlockTransfer(s.configData, s.configLength)) {
    if (Stopped()) return;  // a stop is not the terminal's failure: nothing is answered
    ++failures;
    const uint8_t nak = kNak;
    WriteAll(&nak, 1);
    return;
  }
  char tail[32] = {};
  size_t n = ReadSome(reinterpret_cast<uint8_t*>(tail), 11, 3000);
  AppendGbk(tail, n);
  std::memset(tail, 0, sizeof tail);
  n = ReadSome(reinterpret_cast<uint8_t*>(tail), 19, 2000);
  AppendGbk(tail, n);
  WriteText("0");
  ReadSome(scratch, sizeof scratch, 500);
  WriteText("0");
}

// Each field must arrive in order: "HandShaking" in 36 bytes, then 'P' polls until a 0x55 reply, a
// 4-byte version, STX, a big-endian 2-byte length, an identity of that length, a type byte, and a
// little-endian 4-byte free space. The terminal's reply to the 32-byte header must then be ACK.
bool ConsoleSession::Handshake(int32_t configLength, const uint8_t* header32) {
  auto fail = [&](const char* text) {
    if (!Stopped()) Append(text);
    return false;
  };
  char hello[40] = {};
  const size_t n = ReadSome(reinterpret_cast<uint8_t*>(hello), 36, 100);
  // The greeting is shown only after it is found; without it, nothing read is shown.
  if (std::string(hello, n).find("HandShaking") == std::string::npos) return fail("请重启针床，再试一次!\r\n");
  AppendGbk(hello, n);

  // Polls until the terminal answers 0x55; only the console's stop or a vanished port
  // ends them otherwise.
  for (;;) {
    if (Stopped() || !port_.IsOpen() || port_.HungUp()) return false;
    port_.PurgeInput();
    const uint8_t poll = 'P';
    if (!WriteAll(&poll, 1)) return false;
    uint8_t b = 0;
    if (ReadSome(&b, 1, 500) == 1 && b == 0x55) break;
  }
  uint8_t version[4];
  if (ReadSome(version, 4, 500) != 4) return fail("握手失败, 未收到版本代号!\r\n");
  uint8_t b = 0;
  if (ReadSome(&b, 1, 500) != 1 || b != kStx) return fail("握手失败, 未收到起始字符!\r\n");
  uint8_t lenBytes[2];
  if (ReadSome(lenBytes, 2, 500) != 2) return fail("握手失败, 未收到长度数据!\r\n");
  const size_t l = GetBe16(lenBytes, 0);
  std::vector<uint8_t> id(l);
  if (ReadSome(id.data(), l, 1000) != l) return fail("握手失败, 未收到硬件序列号!\r\n");
  // The l == 0 check comes first so that id[l - 1] is never read from an empty vector. The
  // identity passes only when XorOf over its first l - 1 bytes gives 0 and its last byte is ETX.
  if (l == 0 || XorOf(id.data(), l - 1) != 0 || id[l - 1] != kEtx) return fail("握手失败, 硬件序列号错误!\r\n");
  if (ReadSome(&b, 1, 500) != 1 || (b != 'F' && b != 'O' && b != 'C')) return fail("握手失败, 不支持的下装类型!\r\n");
  uint8_t space[4];
  if (ReadSome(space, 4, 500) != 4) return fail("握手失败, 未收到POS剩余空间大小!\r\n");
  const int32_t free = static_cast<int32_t>(GetLe32(space, 0));
  // A configuration larger than the space the terminal reports is refused before anything is sent.
  if (configLength > free) return fail("握手失败, POS空间不足!\r\n");
  const uint8_t ack = kAck;
  WriteAll(&ack, 1);
  // Stale input is discarded so that the byte read after the header is the answer to the header
  // itself.
  port_.PurgeInput();
  WriteAll(header32, 32);
  if (ReadSome(&b, 1, 500) != 1 || b != kAck) return fail("握手失败, 版本错误!\r\n");
  return true;
}

// The block count rounds up, so a 10000-byte configuration gives 3 frames. Each frame starts at
// block * 4096 in data. A frame is marked last once no more than 4096 bytes remain.
bool ConsoleSession::BlockTransfer(const std::vector<uint8_t>& data, int32_t configLength) {
  const uint16_t blocks = static_cast<uint16_t>((static_cast<int64_t>(configLength) + 4095) / 4096);
  Append("Tol: ( " + std::to_string(blocks) + " Frames )\r\n");
  int64_t remaining = configLength;
  uint16_t block = 0;
  size_t confirmLength = 12;
  uint8_t confirm[16];
  while (remaining > 0) {
    const size_t size = BlockSizeFor(remaining);
    const bool last = remaining <= 4096;
    port_.PurgeInput();
    const std::vector<uint8_t> frame = BlockFrame(data, static_cast<size_t>(block) * 4096, size, last);
    WriteAll(frame.data(), frame.size());
    remaining -= static_cast<int64_t>(size);
    uint8_t b = 0;
    if (ReadSome(&b, 1, 1000) != 1 || b != kEnq) {
      if (!Stopped()) Append("\n接收确认帧失败!\r\n");
      return false;
    }
    // Blocks 0 to 8 read a 12-byte confirmation, 9 to 98 read 13, 99 to 998 read 14, and later
    // blocks read 15, which fits in confirm's 16 bytes. The confirmation's content is not checked.
    if (block == 9 || block == 99 || block == 999) ++confirmLength;
    ReadSome(confirm, confirmLength, 1000);
    ++block;
  }
  return true;
}

}  // namespace ol::console
