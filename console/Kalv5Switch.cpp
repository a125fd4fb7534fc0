#include "console/Kalv5Switch.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ol::console {

namespace {
// The reader-mode frame that switches a KALV5 terminal into production test, the reply
// that accepts it (so does any reply of exactly its length), and the frame that confirms.
constexpr uint8_t kKalv5Switch[18] = {0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00,
                                      0xFF, 0x10, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x03};
constexpr uint8_t kKalv5Accepted[6] = {0x78, 0x0C, 0x36, 0x78, 0x00, 0x78};
constexpr uint8_t kKalv5Confirm[7] = {0x02, 0x00, 0x02, 0xF0, 0x05, 0xF5, 0x03};
// The reply is collected as one read of up to this many bytes with 10 ms plus 1 ms per
// byte: about one second.
constexpr size_t kKalv5ReplyMax = 1000;
constexpr uint32_t kKalv5ReplyMs = 10 + kKalv5ReplyMax;
constexpr uint32_t kWriteMs = 500;
// The reply's wait is taken in slices so that a stop is seen even on a port whose own
// token is another one.
constexpr uint32_t kSliceMs = 50;
}  // namespace

bool RunKalv5Switch(Port& port, const StopToken& stop) {
  if (!port.IsOpen() || stop.StopRequested()) return false;
  if (port.Write(kKalv5Switch, sizeof kKalv5Switch, kWriteMs).count != sizeof kKalv5Switch) return false;

  std::vector<uint8_t> reply(kKalv5ReplyMax);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKalv5ReplyMs);
  while (got < reply.size() && !stop.StopRequested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const uint32_t slice = std::min<uint32_t>(kSliceMs, static_cast<uint32_t>(left));
    const IoResult r = port.Read(reply.data() + got, reply.size() - got, slice);
    got += r.count;
    // A vanished device or a stop ends the wait; a slice that ran out goes on.
    if (r.code != Rc::Ok && r.code != Rc::Timeout) break;
  }
  if (stop.StopRequested()) return false;

  const bool accepted =
      got == sizeof kKalv5Accepted || (got > sizeof kKalv5Accepted &&
                                       std::equal(kKalv5Accepted, kKalv5Accepted + sizeof kKalv5Accepted, reply.begin()));
  if (!accepted) return false;
  return port.Write(kKalv5Confirm, sizeof kKalv5Confirm, kWriteMs).count == sizeof kKalv5Confirm;
}

}  // namespace ol::console
