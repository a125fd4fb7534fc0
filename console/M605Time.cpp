/*
 * Sets the time on M605 terminals reached through PC/SC readers. RunM605Time polls for a reader
 * connection, then ServeM605Terminal sends the "@SetTime" handshake and the time text built by
 * M605TimeText. Each outcome line goes out through the append callback. The counts of handshakes
 * and of "END" replies are returned to the caller.
 */
#include "console/M605Time.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "console/ConsoleSession.h"
#include "download/Bytes.h"
#include "platform/Clock.h"

namespace ol::console {
namespace {

// PC/SC statuses that mean the terminal or its reader is gone, not just a bad answer.
bool CardGone(long status) {
  switch (static_cast<unsigned long>(status)) {
    case 0x80100069UL:  // removed card
    case 0x8010000CUL:  // no smart card
    case 0x80100017UL:  // reader unavailable
    case 0x8010001DUL:  // service not running
    case 0x8010001EUL:  // service stopped
    case 0x80100009UL:  // unknown reader
    case 0x80100003UL:  // invalid handle
      return true;
    default:
      return false;
  }
}

// Gives the byte at i as a printable ASCII character, so the error line can show it. A position
// past len, or a control or non-ASCII byte, shows as '.'.
char Shown(const uint8_t* reply, size_t len, size_t i) {
  if (i >= len) return '.';
  uint8_t c = reply[i];
  return (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
}

}  // namespace

std::string M605TimeText(const std::tm& tm) {
  // Always 14 characters before the XOR, whatever the year.
  std::string text = TimeDigits(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // resize keeps the text at exactly 14 bytes whatever TimeDigits returns: a longer string is cut
  // and a shorter one is padded with NUL bytes, so the XOR byte is always the 15th.
  text.resize(14);
  text.push_back(static_cast<char>(XorOf(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return text;
}

M605Serve ServeM605Terminal(CardChannel& card, const AppendFn& append, const StopToken& stop,
                            uint32_t handshakePauseMs, std::function<std::tm()> now) {
  M605Serve serve;
  static const char kHello[] = "@SetTime";
  static const char kHelloOk[] = "@SetTimeOK";
  uint8_t reply[512];
  while (!stop.StopRequested()) {
    size_t len = 0;
    // Sends the 8 characters of kHello without the terminator, and offers only 128 of the 512
    // reply bytes for the handshake answer.
    long status = card.Transmit(reinterpret_cast<const uint8_t*>(kHello), 8, reply, 128, len);
    if (status == 0 && len == 10 && std::memcmp(reply, kHelloOk, 10) == 0) {
      serve.handshake = true;
      break;
    }
    // Every failed attempt logs a line, so a terminal that keeps answering wrongly fills the
    // console once per handshakePauseMs until stop or success.
    append(status != 0 ? "发送握手失败" : "握手失败");
    // Only a status that means the card or reader is gone ends the serve early with lost set;
    // other errors and wrong replies are retried.
    if (status != 0 && CardGone(status)) {
      serve.lost = true;
      return serve;
    }
    SleepUnlessStopped(handshakePauseMs, stop);
  }
  // Reached without a handshake only when the stop ended the loop.
  if (!serve.handshake) return serve;

  const std::tm tm = now ? now() : LocalNow();
  const std::string text = M605TimeText(tm);
  size_t len = 0;
  // The reply buffer is cleared before the time is sent, so no bytes left over from the handshake
  // can show in the error line.
  std::memset(reply, 0, sizeof reply);
  long status = card.Transmit(reinterpret_cast<const uint8_t*>(text.data()), text.size(), reply, sizeof reply, len);
  if (status != 0) {
    append("时间发送失败");
    // A failed transmission is treated as an empty reply, so the error branch shows "..." for the
    // three characters.
    len = 0;
  }
  append(kConsoleRule);
  if (len == 3 && std::memcmp(reply, "END", 3) == 0) {
    append(PcTimeLine(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    append("\r\n设置成功!");
    serve.set = true;
  } else {
    char line[64];
    std::snprintf(line, sizeof line, "接收错误 (%c%c%c)", Shown(reply, len, 0), Shown(reply, len, 1),
                  Shown(reply, len, 2));
    append(line);
    append("\r\n设置失败!");
  }
  append(std::string(kConsoleRule) + "\r\n");
  return serve;
}

M605TimeResult RunM605Time(const AppendFn& append, const StopToken& stop, const M605TimeOptions& options) {
  M605TimeResult result;
  try {
    uint32_t wait = options.firstPollMs;
    while (!stop.StopRequested()) {
      // maxTerminals counts handshakes, not successes. With maxTerminals 2, two terminals that
      // each answer "@SetTimeOK" end the run even if neither sends "END".
      if (options.maxTerminals > 0 && result.served >= options.maxTerminals) break;
      if (SleepUnlessStopped(wait, stop)) break;
      ReaderConnection reader;
      // On a failed Open the wait is not changed, so until the first terminal is served every poll
      // keeps firstPollMs.
      if (!reader.Open().ok()) continue;  // no reader or no terminal: poll again
      M605Serve s = ServeM605Terminal(reader, append, stop, options.handshakePauseMs);
      if (s.handshake) ++result.served;
      if (s.set) ++result.succeeded;
      if (!stop.StopRequested()) SleepMs(200);
      reader.Close();  // acts only when both handles are held; the destructor releases the rest
      wait = options.nextPollMs;
    }
  } catch (const std::exception& e) {
    append(std::string("\r\n") + e.what() + "\r\n");
  }
  return result;
}

}  // namespace ol::console
