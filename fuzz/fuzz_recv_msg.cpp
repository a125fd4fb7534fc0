// Fuzzes the link layer's message receiver (RecvMsg and the frame state machine under it)
// with the bytes a terminal might send. The input goes through the in-memory scripted
// port on virtual time, so the receiver runs exactly its code path on a port (reads with
// time-outs, receive purges when it resynchronises, acknowledgements written back)
// without a pseudo-terminal or any real waiting: millions of inputs per run.
//
// Input layout: byte 0 picks the frame size (128 + 4 * b, at most 1280), byte 1 the
// receive buffer size (64 * (b + 1) bytes), the rest is what the terminal sends, all on
// the line before the receive starts.
//
// Checked besides memory safety: the result is one the receiver may give, the total
// never exceeds the buffer, an accepted message holds data, and everything the receiver
// wrote is a sequence of well-formed acknowledgement frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "download/TerminalLink.h"
#include "platform/Clock.h"
#include "serial/ScriptedPort.h"

namespace {

// 02 01 00 'A' seq(2) 01 00 ('S' | 'F') check 03
bool AcknowledgementsOnly(const std::vector<uint8_t>& w) {
  if (w.size() % 11 != 0) return false;
  for (size_t i = 0; i < w.size(); i += 11) {
    const uint8_t* f = &w[i];
    const bool good = f[0] == 0x02 && f[1] == 0x01 && f[2] == 0x00 && f[3] == 'A' && (f[4] | f[5]) != 0 &&
                      f[6] == 1 && f[7] == 0 && (f[8] == 'S' || f[8] == 'F') && f[9] == (0x10 ^ f[8]) &&
                      f[10] == 0x03;
    if (!good) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t frameSize = static_cast<uint16_t>(std::min(128 + 4 * data[0], 1280));
  const size_t bufferSize = 64u * (data[1] + 1u);

  ol::ScriptedPort port;
  ol::ScopedClock clock(port.Clock());
  port.AllowUnscriptedWrites(true);
  port.Feed(data + 2, size - 2);

  std::vector<uint8_t> buffer(bufferSize);
  uint32_t total = 0;
  const int r = ol::RecvMsg(port, total, buffer.data(), buffer.size(), 1, frameSize);
  if (r != ol::kLinkOk && r != ol::kLinkFailed && r != ol::kLinkProtocolError) std::abort();
  if (total > bufferSize) std::abort();
  if (r == ol::kLinkOk && total == 0) std::abort();  // an accepted message holds at least one data frame
  if (!AcknowledgementsOnly(port.Written())) std::abort();
  return 0;
}
