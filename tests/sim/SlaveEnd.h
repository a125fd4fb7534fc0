// The tool's end of a simulated device in tests: the pty slave opened raw, with
// bounded reads. Speaks raw bytes, so tests show what the device puts on the line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace ol::sim::test {

class SlaveEnd {
 public:
  explicit SlaveEnd(const std::string& path) { Open(path); }
  ~SlaveEnd() { Close(); }
  bool Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIFLUSH);
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
      }
    }
    return true;
  }
  bool WriteByte(uint8_t b) { return Write({b}); }

  // Reads up to n bytes within timeoutMs; stops early on hang-up.
  std::vector<uint8_t> Read(size_t n, int timeoutMs) {
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r <= 0) break;
      if (!(p.revents & POLLIN)) break;  // hang-up without data
      uint8_t buf[4096];
      ssize_t got = ::read(fd_, buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Reads single bytes until one equals want (others are dropped) or the time is up.
  bool WaitFor(uint8_t want, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      auto b = Read(1, static_cast<int>(std::max<long>(1, left)));
      if (b.size() == 1 && b[0] == want) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// A fresh empty folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/olsimXXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ol::sim::test
