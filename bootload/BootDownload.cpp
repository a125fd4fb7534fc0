/*
 * Downloads one program to a boot-loader terminal and runs the terminal self-check.
 * DownloadProgram picks the file for a kind letter through ChooseProgram, reads it, and opens the
 * line with OpenBootPort. It hands the bytes to SendProgram, which runs the character handshake,
 * then ProtocolHandshake, then the frame loop, moving the view's progress after each acknowledged
 * frame. The outcome becomes text through FrameOutcomeText and is appended to the kind's label in
 * the caller's result. Cancellation is polled in the handshake and frame loops, and a read ended
 * by the stop token also counts as a cancel. TerminalSelfCheck works on a line the caller has
 * already opened.
 */
#include "bootload/BootDownload.h"

#include <cstdio>
#include <vector>

#include "bootload/BootFiles.h"
#include "platform/Clock.h"
#include "serial/PortDiscovery.h"

namespace ol {

// Hours are not wrapped at 24, so 90061 s becomes "25:01:01" (90061/3600 = 25, 1501 % 60 = 1,
// 90061 % 60 = 1).
std::string ElapsedText(uint64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>((seconds / 60) % 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

void ShowTransferred(BootView& view, const std::string& prefix, uint64_t bytes, uint64_t startTicks) {
  view.SetProgressPos(static_cast<int>(bytes));
  uint64_t now = TickMs();
  // When the tick count is not past the start, the elapsed time shows 00:00:00 instead of an
  // unsigned wrap-around.
  view.SetElapsed(ElapsedText(now > startTicks ? (now - startTicks) / 1000 : 0));
  view.SetStatus(prefix + SizeText(bytes));
}

// Only kBootSysMem chooses among the five program files by letter, and only that path sets a
// prefix. Every other boot type sends the boot file whatever the letter is. An unknown letter
// leaves the path empty, which DownloadProgram treats as nothing to send.
ProgramChoice ChooseProgram(const BootPrograms& p, char kind) {
  ProgramChoice c;
  if (p.bootType != kBootSysMem) {
    c.path = p.bootPath;
    c.label = p.bootType == kBootFactory ? "下载出厂预装程序: " : "下载监控程序: ";
    return c;
  }
  switch (kind) {
    case 'C': c = {p.ctrlPath, "下载Ctrl程序: ", "Ctrl: "}; break;
    case 'D': c = {p.sflashPath, "下载SFLASH程序: ", "SFlash: "}; break;
    case 'F': c = {p.filesysPath, "下载FILESYS程序:", "FILESYS: "}; break;
    case 'T': c = {p.spacePath, "下载空间分配表: ", "空间分配表: "}; break;
    case 'U': c = {p.userPath, "下载USER程序: ", "USER: "}; break;
    default: break;  // no file for any other letter
  }
  return c;
}

const char* FrameOutcomeText(FrameOutcome outcome) {
  switch (outcome) {
    case FrameOutcome::Sent: return kTextDownloadOk;
    case FrameOutcome::HandshakeFailed: return kTextHandshakeFailed;
    case FrameOutcome::ProtocolFailed: return kTextProtocolFailed;
    case FrameOutcome::Cancelled: return kTextBootCancelled;
    case FrameOutcome::NotAcknowledged: return kTextDownloadFailed;
  }
  // This return is reached only for a value outside the enum's named cases.
  return kTextDownloadFailed;
}

namespace {

bool WriteAll(Port& port, const uint8_t* data, size_t n) {
  // The timeout grows with the length, at 1000 ms plus 1 ms a byte, so a 4096-byte frame gets 5096
  // ms. Success means every byte was written.
  return port.Write(data, n, static_cast<uint32_t>(1000 + n)).count == n;
}
bool WriteByte(Port& port, uint8_t b) { return WriteAll(port, &b, 1); }

// Reads exactly n bytes; false when fewer arrived. *stopped tells a stop request apart.
bool ReadExact(Port& port, uint8_t* buf, size_t n, uint32_t timeoutMs, bool* stopped) {
  IoResult r = port.Read(buf, n, timeoutMs);
  // The flag is only ever set here, never cleared, so one flag collects a stop from any of the
  // handshake's reads.
  if (r.code == Rc::Stopped) *stopped = true;
  return r.count == n;
}

FrameOutcome ProtocolHandshake(Port& port, char kind, uint16_t filesysIdentity, bool* stopped) {
  uint8_t block[64];
  if (!ReadExact(port, block, 32, 1000, stopped)) return FrameOutcome::ProtocolFailed;
  if (!WriteAll(port, block, 32)) return FrameOutcome::ProtocolFailed;
  // These 16 bytes are read but not inspected; only their arrival matters.
  if (!ReadExact(port, block, 16, 3000, stopped)) return FrameOutcome::ProtocolFailed;
  if (!WriteByte(port, 0x06) || !WriteByte(port, static_cast<uint8_t>(kind))) return FrameOutcome::ProtocolFailed;
  uint8_t r = 0;
  bool got = ReadExact(port, &r, 1, 3000, stopped);
  uint8_t q = 0;
  if (got && r == static_cast<uint8_t>(kind)) {
    q = r;
  } else if (got && r == 'X') {
    if (!WriteByte(port, 'X')) return FrameOutcome::ProtocolFailed;
    if (!ReadExact(port, block, 64, 1000, stopped)) return FrameOutcome::ProtocolFailed;
    q = block[0];
  } else {
    return FrameOutcome::ProtocolFailed;
  }
  if (q == 'F') {
    if (!ReadExact(port, block, 32, 1000, stopped)) return FrameOutcome::ProtocolFailed;
    // The identity word is little-endian at offsets 22 and 23: bytes 34 12 give 0x1234, which must
    // equal filesysIdentity. The check uses q, the kind the terminal confirmed.
    uint16_t word = static_cast<uint16_t>(block[22] | (block[23] << 8));
    if (word != filesysIdentity) return FrameOutcome::ProtocolFailed;
  }
  return FrameOutcome::Sent;
}

}  // namespace

FrameOutcome SendProgram(Port& port, char kind, uint16_t filesysIdentity, std::span<const uint8_t> program,
                         const std::string& prefix, uint64_t startTicks, BootView& view, BootCancel& cancel) {
  // Character handshake: no attempt limit; the operator's cancel or a vanished device ends it.
  for (;;) {
    // This loop has no attempt limit. A cancel or a hang-up is reported as HandshakeFailed, not as
    // Cancelled.
    if (CancelRequested(view, cancel) || port.HungUp()) return FrameOutcome::HandshakeFailed;
    // Purging first keeps a stale byte from an earlier attempt from being taken for the terminal's
    // 'P'. A failed write without a hang-up simply tries again. The 100 ms read paces the
    // attempts.
    port.PurgeInput();
    if (!WriteByte(port, 'P') && port.HungUp()) return FrameOutcome::HandshakeFailed;
    uint8_t b = 0;
    IoResult r = port.Read(&b, 1, 100);
    if (r.count == 1 && b == 'P') break;
  }

  bool stopped = false;
  FrameOutcome hs = ProtocolHandshake(port, kind, filesysIdentity, &stopped);
  // The stop is checked before the outcome, so a stop request wins over a protocol failure it
  // caused.
  if (stopped) return FrameOutcome::Cancelled;
  if (hs != FrameOutcome::Sent) return hs;

  view.SetProgressRange(0, static_cast<int>(program.size()));
  size_t sent = 0;
  while (sent < program.size()) {
    if (CancelRequested(view, cancel)) return FrameOutcome::Cancelled;
    size_t remaining = program.size() - sent;
    // A 10000-byte program goes as 4096, 4096 and 1808 bytes. The first two frames end 0x17 and
    // the last ends 0x03. The length 1808 (0x0710) is sent as 07 10.
    size_t n = remaining > kBootFrameMax ? kBootFrameMax : remaining;
    const uint8_t* data = program.data() + sent;
    uint8_t check = 0;
    for (size_t i = 0; i < n; ++i) check ^= data[i];
    uint8_t head[3] = {0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    uint8_t end = remaining > kBootFrameMax ? 0x17 : 0x03;
    bool written = WriteAll(port, head, 1) && WriteAll(port, head + 1, 2) && WriteAll(port, data, n) &&
                   WriteByte(port, check) && WriteByte(port, end);
    uint8_t reply = 0;
    // When any write fails, r keeps this value and the frame is reported NotAcknowledged. No frame
    // is ever resent.
    IoResult r{0, Rc::Io};
    if (written) r = port.Read(&reply, 1, kFrameAckTimeoutMs);
    if (r.code == Rc::Stopped) return FrameOutcome::Cancelled;
    if (r.count != 1 || reply != 0x05) return FrameOutcome::NotAcknowledged;
    sent += n;
    ShowTransferred(view, prefix, sent, startTicks);
  }
  return FrameOutcome::Sent;
}

bool OpenBootPort(SerialComm& port, const std::string& portText, uint32_t baud, const StopToken& token) {
  // A text starting with '/' is taken as a device path; anything else must yield a port number
  // from 1 to 1024.
  if (!portText.empty() && portText[0] == '/') {
    port.SetDevicePath(portText);
  } else {
    int n = PortNumberOfItem(portText);
    if (n < 1 || n > 1024) return false;
    port.SetPort(n);
  }
  port.SetStopToken(token);
  if (!port.Open()) return false;
  // Closing here means a false return always leaves the port closed.
  if (!port.Setup() || !port.SetLine(baud, 8, NOPARITY, ONESTOPBIT)) {
    port.Close();
    return false;
  }
  return true;
}

int DownloadProgram(SerialComm& port, const std::string& portText, const BootPrograms& programs, char kind,
                    std::string& result, uint64_t startTicks, BootView& view, BootCancel& cancel) {
  ProgramChoice choice = ChooseProgram(programs, kind);
  result = choice.label;
  // A kind with no file still returns 1, and result then holds only the label.
  if (choice.path.empty()) return 1;
  if (startTicks == 0) startTicks = TickMs();

  std::vector<uint8_t> file;
  if (!ReadFileBytes(choice.path, file)) {
    result += kTextFileOpenFailedShort;
    return 0;
  }
  std::span<const uint8_t> program(file);
  // A ROM image sends only the part after kMonitorProgramOffset. A file that is not longer than
  // that returns 1 with the label only.
  if (programs.bootType == kBootRom) {
    // The monitor program follows the ROM image at 30720; a file that ends before it
    // holds no monitor program.
    if (file.size() <= kMonitorProgramOffset) return 1;
    program = program.subspan(kMonitorProgramOffset);
  } else {
    view.SetSizeText(SizeText(file.size(), true));
  }

  int ok = 0;
  // The line is always 115200 baud, 8 data bits, no parity and one stop bit.
  if (!OpenBootPort(port, portText, 115200, cancel.token)) {
    result += kTextBootPortOpenFailed;
  } else {
    FrameOutcome outcome = SendProgram(port, kind, programs.filesysIdentity, program, choice.prefix, startTicks,
                                       view, cancel);
    result += FrameOutcomeText(outcome);
    ok = outcome == FrameOutcome::Sent ? 1 : 0;
  }
  port.Close();
  return ok;
}

int TerminalSelfCheck(SerialComm& port, std::string& result, BootView& view, BootCancel& cancel) {
  view.SetStatus("终端自检...");
  // Each read counts toward the limit, whether it timed out or brought a byte other than 0x0A. So
  // 0x0A must arrive within ten reads, at most about ten seconds.
  for (int reads = 1;; ++reads) {
    uint8_t b = 0;
    IoResult r = port.Read(&b, 1, 1000);
    if (r.count == 1 && b == 0x0A) break;
    if (CancelRequested(view, cancel)) {
      result = kTextBootCancelled;
      port.Close();
      return 0;
    }
    if (reads >= 10) {
      result = kTextHandshakeFailed;
      port.Close();
      return 0;
    }
  }
  uint8_t request = 0xA0;
  port.Write(&request, 1, 1001);
  uint8_t answer[2];
  size_t got = 0;
  // The two answer bytes may arrive in pieces, so up to ten reads gather them. A stop or a hang-up
  // ends the gathering early.
  for (int attempt = 0; attempt < 10 && got < 2; ++attempt) {
    IoResult r = port.Read(answer + got, 2 - got, 1000);
    got += r.count;
    if (r.code == Rc::Stopped || r.code == Rc::HungUp) break;
  }
  if (got < 2) {
    result = "接收自检结果失败!";
    port.Close();
    return 0;
  }
  // Little-endian: bytes 33 CC give 0xCC33, which is kSelfCheckPassed. On both accepted answers
  // the port is left open for the caller.
  uint16_t word = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
  if (word == kSelfCheckPassed) {
    view.SetStatus("终端自检成功!");
    return 1;
  }
  if (word == kSelfCheckNotApplicable) {
    view.SetStatus("终端自检无效");
    return 1;
  }
  result = "终端自检错误!";
  port.Close();
  return 0;
}

}  // namespace ol
