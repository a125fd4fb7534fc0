// Fuzzes the link layer's message receiver (RecvMsg and the frame state machine under it)
// with the bytes a terminal might send. The input goes through a real pseudo-terminal,
// so the receiver runs exactly as it does on a port: reads with time-outs, receive
// purges when it resynchronises, acknowledgements written back.
//
// Input layout: byte 0 picks the frame size (128 + 4 * b, at most 1280), byte 1 the
// receive buffer size (64 * (b + 1) bytes), the rest is what the terminal sends.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "download/TerminalLink.h"
#include "serial/SerialComm.h"

namespace {

struct PtyPair {
  int master = -1;
  std::string slave;
  PtyPair() {
    int s = -1;
    char name[128] = {};
    if (openpty(&master, &s, name, nullptr, nullptr) != 0) std::abort();
    slave = name;
    close(s);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { close(master); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A pty holds about 4 KiB in each direction; longer inputs would only block the writer.
  size = std::min<size_t>(size, 4000);
  const uint16_t frameSize = static_cast<uint16_t>(std::min(128 + 4 * data[0], 1280));
  const size_t bufferSize = 64u * (data[1] + 1u);

  static PtyPair pty;  // one pair for the whole run; each input opens the slave afresh
  ol::SerialComm port;
  port.SetDevicePath(pty.slave);
  if (!port.Open() || !port.Setup()) std::abort();

  // What the terminal sends arrives before the receive starts; the receiver's own
  // acknowledgements go to the master and are drained below.
  const uint8_t* line = data + 2;
  const size_t lineSize = size - 2;
  size_t put = 0;
  while (put < lineSize) {
    const ssize_t w = write(pty.master, line + put, lineSize - put);
    if (w <= 0) break;
    put += static_cast<size_t>(w);
  }

  std::vector<uint8_t> buffer(bufferSize);
  uint32_t total = 0;
  const int r = ol::RecvMsg(port, total, buffer.data(), buffer.size(), 1, frameSize);
  if (r != 0 && r != 1 && r != 4) std::abort();
  if (total > bufferSize) std::abort();
  if (r == 0 && total == 0) std::abort();  // an accepted message holds at least one data frame

  port.Close();
  uint8_t drain[4096];
  while (read(pty.master, drain, sizeof drain) > 0) {
  }
  return 0;
}
