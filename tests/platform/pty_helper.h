// A pseudo-terminal pair for tests: the slave path is what the code under test opens,
// the master plays the device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace ol::test {

class PtyPair {
 public:
  PtyPair() {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(m, &t);
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
    slavePath_ = ttyname(s);
    // Keeping a slave descriptor open makes the pty outlive the code's own closes; the
    // code under test opens the slave by path. Our copy is not used for I/O.
    slaveKeep_ = s;
    master_ = m;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    CloseMaster();
    if (slaveKeep_ >= 0) close(slaveKeep_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& slave() const { return slavePath_; }
  int master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Drops our own slave descriptor so that the device's only user is the code under test.
  void ReleaseSlave() {
    if (slaveKeep_ >= 0) close(slaveKeep_);
    slaveKeep_ = -1;
  }

  bool Send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = write(master_, bytes.data() + off, bytes.size() - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else {
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
      }
    }
    return true;
  }

  // Reads what the device side receives until `want` bytes or quietMs without new bytes.
  std::vector<uint8_t> Receive(size_t want, int quietMs = 300) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < want) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      const ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slaveKeep_ = -1;
  std::string slavePath_;
};

}  // namespace ol::test
