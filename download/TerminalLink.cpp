#include "download/TerminalLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/DataDir.h"

namespace ol {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCheckSeed = 0x10;

// Wake-up exchange.
constexpr uint8_t kProbeByte = 0xAD;
constexpr uint32_t kProbeTimeoutMs = 20;
constexpr uint32_t kConfirmTimeoutMs = 100;
constexpr int kProbeCounterMax = 300;
constexpr uint32_t kWakeBaud = 57600;
constexpr uint32_t kLinkBaud = 115200;

// Handshake.
constexpr int kHandshakeAttempts = 11;
constexpr uint32_t kHandshakeTimeoutMs = 200;

// Acknowledgement waits per frame before a send gives up.
constexpr int kAckFailuresAllowed = 3;
// Time-outs per message receive before it gives up.
constexpr int kRecvTimeoutsAllowed = 3;
// Per-read wait of a receive without a time-out limit; only bounds how often the port
// is looked at for having gone away.
constexpr uint32_t kUnlimitedSliceMs = 1000;
constexpr uint64_t kResyncFloorMs = 1000;

// Per-read and per-write time-outs as the port's time-out block states them: the
// constant given by the caller plus one millisecond per byte; writes 1000 ms + 1 ms per byte.
constexpr uint32_t kWriteTimeoutMs = 1000;

bool PortUsable(const Port& port) { return port.IsOpen() && !port.HungUp(); }

IoResult ReadBytes(Port& port, uint8_t* buf, uint32_t n, uint32_t timeoutMs) {
  return port.Read(buf, n, timeoutMs + n);
}

void WriteBytes(Port& port, const uint8_t* buf, uint32_t n) { port.Write(buf, n, kWriteTimeoutMs + n); }

Result SetBaud(Port& port, uint32_t baud) {
  LineSettings s;
  s.baud = baud;
  return port.SetLine(s);
}

// Appends one line to the diagnostic file, opening and closing it for the line so
// that nothing is lost when the program ends abruptly.
void LogAckFailure(int failures) {
  const std::string dir = HistoryDirectory();
  MakeDirs(dir);
  if (FILE* f = std::fopen(DiagnosticFilePath().c_str(), "ab")) {
    std::fprintf(f, "STimeOut %d\r\n", failures);
    std::fclose(f);
  }
}

}  // namespace

bool ValidFrameSize(uint32_t frameSize) { return frameSize >= kMinFrameSize && frameSize <= kMaxFrameSize; }

std::string DiagnosticFilePath() { return HistoryDirectory() + "Test.dat"; }

std::vector<uint8_t> BuildFrame(uint8_t type, uint16_t sequence, const uint8_t* data, uint16_t n) {
  std::vector<uint8_t> frame;
  frame.reserve(10u + n);
  frame.push_back(kStx);
  frame.push_back(0x01);
  frame.push_back(0x00);
  frame.push_back(type);
  frame.push_back(static_cast<uint8_t>(sequence));
  frame.push_back(static_cast<uint8_t>(sequence >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  uint8_t check = kCheckSeed;
  for (uint16_t i = 0; i < n; ++i) {
    frame.push_back(data[i]);
    check ^= data[i];
  }
  frame.push_back(check);
  frame.push_back(kEtx);
  return frame;
}

bool ConnectTerminal(Port& port, DownloadView& view) {
  view.SetProgressRange(0, kProbeCounterMax);
  view.SetStatus(kTextConnecting);
  if (!PortUsable(port) || !SetBaud(port, kWakeBaud)) {
    view.SetStatus(kTextPortLost);
    return false;
  }
  port.PurgeInput();
  port.DrainOutput(kWriteTimeoutMs);

  int counter = 0;
  for (;;) {
    // Probe.
    uint8_t b = kProbeByte;
    WriteBytes(port, &b, 1);
    uint8_t answer = 0;
    const IoResult probe = ReadBytes(port, &answer, 1, kProbeTimeoutMs);
    const size_t got = probe.count;
    bool confirm = got == 1 && answer == kProbeByte;
    if (!confirm) {
      view.SetProgressPos(counter);
      counter = counter > kProbeCounterMax ? 0 : counter + 1;
      // The view is always asked (it may hold the worker while the operator is asked);
      // a read the stop token ended is a stop even if the view has not caught up yet,
      // since every later read would end at once too.
      if (view.StopRequested() || probe.code == Rc::Stopped) {
        view.SetStatus(kTextUserCancelled);
        return false;
      }
      // A vanished device answers every read at once; probing on would spin.
      if (!PortUsable(port)) {
        view.SetStatus(kTextPortLost);
        return false;
      }
      confirm = got == 1 && answer == kStx;
    }
    if (!confirm) continue;

    // Confirm.
    b = kStx;
    WriteBytes(port, &b, 1);
    answer = 0;
    const IoResult confirmation = ReadBytes(port, &answer, 1, kConfirmTimeoutMs);
    if (confirmation.count == 1 && answer == kStx) {
      if (SetBaud(port, kLinkBaud)) return true;
      view.SetStatus(kTextPortLost);
      return false;
    }
    // A device that echoes every probe but never confirms would otherwise keep the
    // loop away from the stop check above for good.
    if (view.StopRequested() || confirmation.code == Rc::Stopped) {
      view.SetStatus(kTextUserCancelled);
      return false;
    }
  }
}

bool HandshakeTerminal(Port& port, DownloadView& view) {
  view.SetProgressRange(0, kHandshakeAttempts - 1);
  view.SetStatus(kTextHandshaking);
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    view.SetProgressPos(attempt);
    port.PurgeInput();
    uint8_t b = 'P';
    WriteBytes(port, &b, 1);
    uint8_t answer = 0;
    const IoResult r = ReadBytes(port, &answer, 1, kHandshakeTimeoutMs);
    if (r.count == 1 && answer == 'Q') {
      b = 'Q';
      WriteBytes(port, &b, 1);
      return true;
    }
    // The handshake is not a stop point: a wait the stop ended gives up the handshake,
    // and the wake-up exchange that follows sees the stop at its first probe.
    if (r.code == Rc::Stopped) return false;
  }
  return false;
}

int SendFrame(Port& port, uint8_t type, uint16_t sequence, const uint8_t* data, uint16_t n, uint16_t frameSize) {
  if (!ValidFrameSize(frameSize) || (n > 0 && data == nullptr) || n > frameSize) return kLinkRefused;
  const std::vector<uint8_t> frame = BuildFrame(type, sequence, data, n);
  port.PurgeInput();
  WriteBytes(port, frame.data(), static_cast<uint32_t>(frame.size()));
  return kLinkOk;
}

int RecvFrame(Port& port, uint8_t& type, uint16_t& sequence, uint16_t& n, uint8_t* buffer, uint32_t timeoutMs,
              uint16_t frameSize) {
  if (!ValidFrameSize(frameSize) || buffer == nullptr || n == 0 || n > frameSize) return kLinkRefused;
  const uint16_t limit = n;
  auto timedOut = [&]() {
    type = 0;
    sequence = 0;
    n = 0;
    return kLinkFailed;
  };
  // A short read is a time-out, unless the stop token ended it.
  auto shortRead = [&](const IoResult& r) {
    const int result = timedOut();
    return r.code == Rc::Stopped ? static_cast<int>(kLinkStopped) : result;
  };
  // Whatever breaks a rule is dropped together with the rest of the receive queue,
  // and the search starts again at the next 0x02.
  // A line that never stops sending noise would keep the machine resynchronising for
  // ever, and the worker would never reach a point where it sees the operator's stop.
  // Garbage is skipped as long as a frame could still be on its way; once the line has
  // produced nothing but noise for ten read time-outs (at least a second), the call
  // ends as a time-out. A terminal that sends a frame in time is never affected.
  const uint64_t resyncDeadline = TickMs() + std::max<uint64_t>(10ull * timeoutMs, kResyncFloorMs);
  auto resync = [&]() {
    port.PurgeInput();
    return TickMs() < resyncDeadline;
  };

  for (;;) {
    uint8_t b[2];
    if (const IoResult r = ReadBytes(port, b, 1, timeoutMs); r.count != 1) return shortRead(r);
    if (b[0] != kStx) {
      if (!resync()) return timedOut();
      continue;
    }
    if (const IoResult r = ReadBytes(port, b, 2, timeoutMs); r.count != 2) return shortRead(r);
    if (b[0] != 0x01 || b[1] != 0x00) {
      if (!resync()) return timedOut();
      continue;
    }
    uint8_t t = 0;
    if (const IoResult r = ReadBytes(port, &t, 1, timeoutMs); r.count != 1) return shortRead(r);
    if (t != kFrameData && t != kFrameAck && t != kFrameEnd) {
      if (!resync()) return timedOut();
      continue;
    }
    if (const IoResult r = ReadBytes(port, b, 2, timeoutMs); r.count != 2) return shortRead(r);
    const uint16_t seq = static_cast<uint16_t>(b[0] | (b[1] << 8));
    if ((t == kFrameEnd) != (seq == 0)) {
      if (!resync()) return timedOut();
      continue;
    }
    if (const IoResult r = ReadBytes(port, b, 2, timeoutMs); r.count != 2) return shortRead(r);
    const uint16_t len = static_cast<uint16_t>(b[0] | (b[1] << 8));
    const bool lengthOk = (t == kFrameData && len >= 1 && len <= limit) || (t == kFrameAck && len == 1) ||
                          (t == kFrameEnd && len == 0);
    if (!lengthOk) {
      if (!resync()) return timedOut();
      continue;
    }
    if (len > 0) {
      if (const IoResult r = ReadBytes(port, buffer, len, timeoutMs); r.count != len) return shortRead(r);
    }
    uint8_t expected = kCheckSeed;
    for (uint16_t i = 0; i < len; ++i) expected ^= buffer[i];
    uint8_t check = 0;
    if (const IoResult r = ReadBytes(port, &check, 1, timeoutMs); r.count != 1) return shortRead(r);
    uint8_t etx = 0;
    if (const IoResult r = ReadBytes(port, &etx, 1, timeoutMs); r.count != 1) return shortRead(r);
    if (etx != kEtx) {
      if (!resync()) return timedOut();
      continue;
    }
    type = t;
    sequence = seq;
    n = len;
    return check == expected ? kLinkOk : kLinkCheckWrong;
  }
}

int SendMsg(Port& port, const uint8_t* data, size_t length, uint32_t timeoutMs, uint16_t frameSize) {
  if (length == 0) return kLinkOk;
  if (!ValidFrameSize(frameSize) || data == nullptr) return kLinkRefused;
  size_t offset = 0;
  uint16_t sequence = 1;
  int failures = 0;
  while (offset < length) {
    const uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(length - offset, frameSize));
    // A frame is written once; a missing acknowledgement is only waited for again.
    if (failures == 0) SendFrame(port, kFrameData, sequence, data + offset, chunk, frameSize);
    uint8_t type = 0;
    uint16_t seq = 0;
    uint16_t n = 1;
    uint8_t ack = 0;
    const int r = RecvFrame(port, type, seq, n, &ack, timeoutMs, frameSize);
    // A wait the stop ended is no missing acknowledgement: nothing is logged or counted.
    if (r == kLinkStopped) return kLinkStopped;
    if (r == kLinkOk && type == kFrameAck && seq == sequence && n == 1 && ack == kAckAccepted) {
      offset += chunk;
      ++sequence;
      failures = 0;
      continue;
    }
    ++failures;
    LogAckFailure(failures);
    if (failures >= kAckFailuresAllowed) return kLinkFailed;
  }
  return SendFrame(port, kFrameEnd, 0, nullptr, 0, frameSize) == kLinkOk ? kLinkOk : kLinkFailed;
}

int RecvMsg(Port& port, uint32_t& total, uint8_t* buffer, size_t bufferSize, uint32_t timeoutMs, uint16_t frameSize) {
  if (!ValidFrameSize(frameSize) || buffer == nullptr) return kLinkRefused;
  total = 0;
  uint32_t expected = 1;
  int timeouts = 0;
  std::vector<uint8_t> frame(frameSize);
  const uint32_t readTimeout = timeoutMs == 0 ? kUnlimitedSliceMs : timeoutMs;
  for (;;) {
    uint8_t type = 0;
    uint16_t seq = 0;
    uint16_t n = frameSize;
    const int r = RecvFrame(port, type, seq, n, frame.data(), readTimeout, frameSize);
    if (r == kLinkStopped) return kLinkStopped;
    if (r == kLinkFailed) {
      if (timeoutMs == 0) {
        if (!PortUsable(port)) return kLinkFailed;
        continue;
      }
      if (++timeouts >= kRecvTimeoutsAllowed) return kLinkFailed;
      continue;
    }
    if (r == kLinkCheckWrong) {
      const uint8_t f = kAckCheckWrong;
      if (SendFrame(port, kFrameAck, static_cast<uint16_t>(expected), &f, 1, frameSize) != kLinkOk) return kLinkFailed;
      continue;
    }
    if (r != kLinkOk) return kLinkFailed;
    if (type == kFrameAck) return kLinkProtocolError;
    if (type == kFrameEnd) return expected > 1 ? kLinkOk : kLinkProtocolError;
    const uint8_t s = kAckAccepted;
    if (seq == expected) {
      // A message larger than the caller's buffer ends here, before the frame is
      // acknowledged, so the sender learns of the failure too.
      if (n > bufferSize - total) return kLinkFailed;
      SendFrame(port, kFrameAck, seq, &s, 1, frameSize);
      std::memcpy(buffer + total, frame.data(), n);
      total += n;
      ++expected;
      continue;
    }
    if (expected > 1 && seq == expected - 1) {
      // The sender missed our acknowledgement: acknowledge again, keep the data once.
      SendFrame(port, kFrameAck, seq, &s, 1, frameSize);
      continue;
    }
    return kLinkProtocolError;
  }
}

bool SendAbort(Port& port, DownloadView& view, uint8_t code, const std::string& text, uint16_t frameSize) {
  const uint8_t msg[4] = {code, 0x00, 0x50, 0x10};
  {
    // The abort is the terminal's last word of the session, also after a stop: its
    // acknowledgement is waited for as for any message (a terminal that answers does so
    // within milliseconds), so the terminal receives it whole, 'E' frame included.
    StopTokenSetAside wholeExchange(port);
    SendMsg(port, msg, sizeof msg, 500, frameSize);
  }
  view.SetStatus(text);
  return false;
}

}  // namespace ol
