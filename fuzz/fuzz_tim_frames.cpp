// Fuzzes the framed-message receivers of OverlappedComm over a real pseudo-terminal:
// ReceiveFrame, and the RecvSerialThread monitor loop (frames, "@START@", raw text).
//
// Input layout: byte 0 even: the monitor gets the rest; odd: ReceiveFrame does. The bytes
// are written to the pty before the receive starts and the stop request is set, so every
// read takes what has arrived and ends at once when the input runs out.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/StopToken.h"
#include "serial/OverlappedComm.h"
#include "serial/RecvSerialThread.h"

namespace {

struct PtyPair {
  int master = -1;
  std::string slave;
  PtyPair() {
    int s = -1;
    char name[128] = {};
    if (openpty(&master, &s, name, nullptr, nullptr) != 0) std::abort();
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    slave = name;
    close(s);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { close(master); }
  void Drain() {
    uint8_t buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  }
};

class Owner : public ol::RecvSerialOwner {
 public:
  ol::OverlappedComm port;
  ol::OverlappedComm& MonitorPort() override { return port; }
  void OnRawData(const uint8_t* d, size_t n) override { Check(d, n, ol::RecvSerialThread::kWorkBufferSize - 1); }
  void OnType1Message(const uint8_t* d, size_t n) override { Check(d, n, 0xFFFF); }
  void OnType2Message(const uint8_t* d, size_t n) override { Check(d, n, 0xFFFF); }
  void ShowMonitorError(const std::string&) override {}

 private:
  static void Check(const uint8_t* d, size_t n, size_t max) {
    if (n == 0 || n > max || d[n] != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size = std::min<size_t>(size, 4000);  // what a pty holds in one direction
  static PtyPair pty;
  Owner owner;
  if (!owner.port.Open(pty.slave)) std::abort();
  owner.port.Configure(115200);
  ol::StopSource stop;
  owner.port.SetStopToken(stop.Token());

  auto feed = [&] {
    size_t put = 1;
    while (put < size) {
      const ssize_t w = write(pty.master, data + put, size - put);
      if (w <= 0) break;
      put += static_cast<size_t>(w);
    }
  };
  if (data[0] % 2 == 0) {
    ol::RecvSerialThread monitor(owner);
    if (!monitor.Start()) std::abort();
    usleep(2000);  // past the monitor's first discard
    feed();
    // Let the monitor take what it can, then stop it: it must end within its bound.
    for (int i = 0; i < 50 && owner.port.BytesWaiting() > 0; ++i) usleep(1000);
    if (!monitor.Stop()) std::abort();
  } else {
    feed();
    stop.RequestStop();
    std::vector<uint8_t> buf(ol::OverlappedComm::kMaxFramePayload);
    size_t len = 0;
    if (owner.port.ReceiveFrame(buf.data(), len) && len > ol::OverlappedComm::kMaxFramePayload) std::abort();
  }
  owner.port.Close();
  pty.Drain();
  return 0;
}
