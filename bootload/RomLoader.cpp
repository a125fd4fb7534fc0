/*
 * Drives the core board's ROM loader over a serial Port. RomLoaderPort wraps single-byte commands
 * and timed reads. WriteRomImage runs them in the one order the loader takes: sync prompt,
 * identity, string and information, prepare, the blocks, a final status and the start byte. The 2
 * ms pause after each block and the status pauses use DelayMs, which sleeps and then spins, so no
 * pause ends early. Any failed step returns Failed, or Cancelled when the operator has asked to
 * stop.
 */
#include "bootload/RomLoader.h"

#include <sys/prctl.h>

#include <algorithm>

#include "platform/Clock.h"

namespace ol {

namespace {
// A device that never sends the expected end byte is cut off after this many bytes.
constexpr size_t kReplyLimit = 4096;
}  // namespace

// Succeeds only when every byte is written. The write time-out is one second plus one millisecond
// per byte, e.g. 1014 ms for a 14-byte block frame.
bool RomLoaderPort::Send(std::span<const uint8_t> bytes) {
  return port_.Write(bytes.data(), bytes.size(), static_cast<uint32_t>(1000 + bytes.size())).count == bytes.size();
}

void RomLoaderPort::DelayMs(uint32_t ms) {
  // Sleep to within a fraction of a millisecond of the end, then wait out the rest on
  // the clock: at least ms, late by microseconds, without burning a core. The calling
  // thread's timer slack is made fine once, so the sleep itself ends close to its time.
  thread_local bool fineSlack = [] { return prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }();
  (void)fineSlack;
  uint64_t end = TickUs() + static_cast<uint64_t>(ms) * 1000;
  uint64_t now = TickUs();
  // Example: with ms = 2, end is 2000 µs ahead, so the thread sleeps about 1850 µs and spins for
  // the rest. With ms = 0, or a start already within 150 µs of the end, the sleep is skipped and
  // the loop exits almost at once.
  if (end > now + 150) SleepUs(end - now - 150);
  while (TickUs() < end) {
  }
}

bool RomLoaderPort::ReadUntil(uint8_t end, std::string& text, size_t maxKeep, uint32_t timeoutMs) {
  // The byte cap bounds the loop even when the end byte never comes, and a time-out on any single
  // byte ends it with false. Bytes beyond maxKeep are read and dropped, so a maxKeep of 0 only
  // waits for the end byte.
  for (size_t n = 0; n < kReplyLimit; ++n) {
    uint8_t b = 0;
    if (port_.Read(&b, 1, timeoutMs).count != 1) return false;
    if (b == end) return true;
    if (text.size() < maxKeep) text.push_back(static_cast<char>(b));
  }
  return false;
}

int RomLoaderPort::SyncPrompt() {
  // DTR is raised and then lowered, 100 ms each, as the reset pulse. The carriage return then asks
  // for the prompt, and everything before '>' is discarded.
  port_.SetDtr(true);
  SleepMs(100);
  port_.SetDtr(false);
  SleepMs(100);
  const uint8_t cr = 0x0D;
  if (!Send({&cr, 1})) return 0;
  std::string ignored;
  return ReadUntil('>', ignored, 0, 300) ? 1 : 0;
}

int RomLoaderPort::GetStatus(int* flags, int* errorCode) {
  // Stale input is dropped first, so the three bytes read are the status reply: flags, error code,
  // then '>'. With both pointers null the reply is still read, but the call returns 0.
  port_.PurgeInput();
  const uint8_t cmd = 0x04;
  if (!Send({&cmd, 1})) return 0;
  uint8_t reply[3];
  if (port_.Read(reply, 3, 1000).count != 3 || reply[2] != '>') return 0;
  if (!flags && !errorCode) return 0;
  if (flags) *flags = static_cast<int8_t>(reply[0]);
  if (errorCode) *errorCode = static_cast<int8_t>(reply[1]);
  return 1;
}

int RomLoaderPort::ReadIdentity(std::string& text, size_t maxChars) {
  text.clear();
  const uint8_t first[2] = {0xF3, 0x0E};
  // Both replies are appended to the same text, so maxChars caps the two parts together, e.g. 20
  // characters in all with the default.
  if (!Send(first) || !ReadUntil('>', text, maxChars, 1000)) return 0;
  const uint8_t second[2] = {0xF3, 0x0F};
  if (!Send(second) || !ReadUntil('>', text, maxChars, 1000)) return 0;
  return 1;
}

int RomLoaderPort::ReadString(std::string& text, size_t size) {
  text.clear();
  const uint8_t cr = 0x0D;
  if (!Send({&cr, 1})) return 0;
  // size counts a terminator slot, so at most size - 1 characters are kept (255 for 256). After
  // the 0x00, one more byte must arrive within a second or the call fails.
  if (!ReadUntil(0x00, text, size > 0 ? size - 1 : 0, 1000)) return 0;
  uint8_t b = 0;
  return port_.Read(&b, 1, 1000).count == 1 ? 1 : 0;
}

int RomLoaderPort::ReadInfo(uint8_t info[5]) {
  const uint8_t cmd = 0x05;
  if (!Send({&cmd, 1})) return 0;
  // The five information bytes are followed by a status query, and the result of that query is the
  // return value.
  if (port_.Read(info, 5, 1000).count != 5) return 0;
  int flags = 0, error = 0;
  return GetStatus(&flags, &error);
}

int RomLoaderPort::Prepare() {
  const uint8_t step1 = 0x02;
  if (!Send({&step1, 1})) return 0;
  SleepMs(200);
  uint8_t first = 0;
  if (port_.Read(&first, 1, 1000).count != 1) return 0;
  const uint8_t step2 = 0x00;
  if (!Send({&step2, 1})) return 0;
  uint8_t second = 0;
  bool got = port_.Read(&second, 1, 1000).count == 1;
  // The second reply may be missing only when the first one was '>'. In both cases the call ends
  // with a status query.
  if (!got && first != '>') return 0;
  int flags = 0, error = 0;
  return GetStatus(&flags, &error);
}

int RomLoaderPort::WriteBlock(const uint8_t* data, uint32_t wordAddress, uint32_t length) {
  uint8_t frame[6 + 256];
  // The frame is a six-byte header (0x90, half the length, 0, then the 24-bit word address low
  // byte first) followed by the data. Example: 8 bytes at byte offset 520 give word address 260,
  // so the header is 90 04 00 04 01 00.
  if (length > 256) return 0;
  frame[0] = 0x90;
  frame[1] = static_cast<uint8_t>(length / 2);
  frame[2] = 0x00;
  frame[3] = static_cast<uint8_t>(wordAddress);
  frame[4] = static_cast<uint8_t>(wordAddress >> 8);
  frame[5] = static_cast<uint8_t>(wordAddress >> 16);
  for (uint32_t i = 0; i < length; ++i) frame[6 + i] = data[i];
  if (!Send({frame, length + 6})) return 0;
  DelayMs(2);
  return 1;
}

RomOutcome WriteRomImage(Port& port, std::span<const uint8_t> image, BootView& view, BootCancel& cancel,
                         bool driven, uint64_t& startTicks, std::string& identity) {
  RomLoaderPort loader(port);
  view.SetElapsed("");
  view.SetStatus("正在握手...");
  view.SetProgressRange(0, 100);
  // Sync attempts have no limit. The progress position cycles through 1..99 and 0 while the loop
  // waits for a prompt, a cancel or a hang-up.
  for (uint32_t attempt = 1; loader.SyncPrompt() != 1; ++attempt) {
    if (CancelRequested(view, cancel)) return RomOutcome::Cancelled;
    if (port.HungUp()) return RomOutcome::Failed;
    view.SetProgressPos(static_cast<int>(attempt % 100));
  }
  if (driven) view.BringToFront();
  startTicks = TickMs();
  view.SetProgressRange(0, static_cast<int>(image.size()));
  ShowTransferred(view, "", 0, startTicks);

  auto failed = [&] { return CancelRequested(view, cancel) ? RomOutcome::Cancelled : RomOutcome::Failed; };
  if (!loader.ReadIdentity(identity)) return failed();
  std::string text;
  uint8_t info[5];
  if (!loader.ReadString(text, 256) || !loader.ReadInfo(info)) return failed();
  if (!loader.Prepare()) return failed();

  // Word addresses are offset / 2, so 8-byte blocks land at words 0, 4, 8 and so on. The status is
  // checked after the first block and after each block that starts at a multiple of 2048 bytes,
  // i.e. every 256th block.
  for (size_t offset = 0; offset < image.size(); offset += kRomBlock) {
    if (CancelRequested(view, cancel)) return RomOutcome::Cancelled;
    uint32_t n = static_cast<uint32_t>(std::min(kRomBlock, image.size() - offset));
    if (!loader.WriteBlock(image.data() + offset, static_cast<uint32_t>(offset / 2), n)) break;
    if (offset % 2048 == 0) {
      RomLoaderPort::DelayMs(20);
      int error = -1;
      if (!loader.GetStatus(nullptr, &error) || error != 0) return failed();
    }
    ShowTransferred(view, "", offset + n, startTicks);
  }
  RomLoaderPort::DelayMs(20);
  int error = -1;
  if (!loader.GetStatus(nullptr, &error) || error != 0) return failed();
  const uint8_t start = 0x01;
  // The result of the start byte's write is not checked. The run counts as written once the final
  // status has shown error 0.
  port.Write(&start, 1, 1001);
  return RomOutcome::Written;
}

}  // namespace ol
