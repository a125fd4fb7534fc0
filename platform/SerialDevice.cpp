#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <linux/serial.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"

namespace ol {

namespace detail {
bool SetOtherBaud(int fd, uint32_t baud);
uint32_t GetActualBaud(int fd);
}  // namespace detail

namespace {

speed_t SpeedConstant(uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return B0;
  }
}

uint32_t BaudOfConstant(speed_t s) {
  static const uint32_t kRates[] = {50,     75,     110,    134,     150,     200,     300,
                                    600,    1200,   1800,   2400,    4800,    9600,    19200,
                                    38400,  57600,  115200, 230400,  460800,  500000,  576000,
                                    921600, 1000000, 1152000, 1500000, 2000000};
  for (uint32_t r : kRates)
    if (SpeedConstant(r) == s) return r;
  return 0;
}

// Milliseconds left until deadlineUs (steady clock), never negative.
int64_t RemainingUs(uint64_t deadlineUs) {
  const uint64_t now = MonotonicUs();
  return now >= deadlineUs ? 0 : static_cast<int64_t>(deadlineUs - now);
}

// poll() on one descriptor with a microsecond bound; EINTR restarts with the time left.
// With wakeFd >= 0 the wait also ends when that descriptor becomes readable (the stop
// request): the result is then -2.
int PollFor(int fd, short events, uint64_t deadlineUs, short& revents, int wakeFd = -1) {
  for (;;) {
    const int64_t left = RemainingUs(deadlineUs);
    timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>((left % 1000000) * 1000)};
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int rc = ppoll(p, wakeFd >= 0 ? 2 : 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    revents = rc > 0 ? p[0].revents : 0;
    if (rc > 0 && wakeFd >= 0 && (p[1].revents & POLLIN) && revents == 0) return -2;
    return rc;
  }
}

std::string ErrText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

static_assert(sizeof(serial_icounter_struct) == sizeof(SerialDevice::LineCounters));

SerialDevice::~SerialDevice() { Close(); }

bool SerialDevice::Open(const std::string& devicePath) {
  Close();
  lastError_.clear();
  hungUp_ = false;
  noModemLines_ = false;
  lastOpenErrno_ = 0;
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    lastOpenErrno_ = errno;
    lastError_ = ErrText(devicePath.c_str());
    return false;
  }
  auto fail = [&](const char* what) {
    lastOpenErrno_ = errno;
    lastError_ = ErrText(what);
    ::close(fd);
    return false;
  };
  if (!isatty(fd)) {
    errno = ENOTTY;
    return fail(devicePath.c_str());
  }
  // Exclusive use: TIOCEXCL refuses later opens by other programs (but not by root), the
  // advisory lock also refuses a second open by root and by this process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return fail("device busy");
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return fail("TIOCEXCL");

  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CRTSCTS);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // VMIN 1: with O_NONBLOCK an empty queue reads as EAGAIN, so that a read of 0 bytes
  // means end of file (the other end hung up). VMIN 0 would read 0 for "no data".
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail("tcsetattr");
  // Whatever the other side sent while nobody had the device open is stale.
  tcflush(fd, TCIFLUSH);
  fd_ = fd;
  // A pseudo-terminal (and some USB bridges) has no modem lines.
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0 && (errno == ENOTTY || errno == EINVAL)) noModemLines_ = true;
  lastCounts_ = {};
  serial_icounter_struct c{};
  if (ioctl(fd_, TIOCGICOUNT, &c) == 0) std::memcpy(&lastCounts_, &c, sizeof c);
  return true;
}

void SerialDevice::Close() {
  if (fd_ < 0) return;
  // No output flush here: bytes a completed write handed over stay with the other side.
  // The exclusive flag lives on the tty, not on this descriptor: a device whose other end
  // stays open (a simulator's pty, a USB device that is not re-enumerated) keeps it after
  // close, and a later open by a non-root user would then fail with EBUSY. Clear it first.
  ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  hungUp_ = false;
}

bool SerialDevice::GetLine(LineSettings& out) const {
  if (fd_ < 0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  uint32_t baud = detail::GetActualBaud(fd_);
  if (baud == 0) baud = BaudOfConstant(cfgetospeed(&t));
  out.baud = baud;
  switch (t.c_cflag & CSIZE) {
    case CS5: out.dataBits = 5; break;
    case CS6: out.dataBits = 6; break;
    case CS7: out.dataBits = 7; break;
    default: out.dataBits = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    out.parity = Parity::None;
  else if (t.c_cflag & CMSPAR)
    out.parity = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
  else
    out.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
  out.stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
  return true;
}

bool SerialDevice::SetLine(const LineSettings& s) {
  if (fd_ < 0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    lastError_ = ErrText("tcgetattr");
    return false;
  }
  t.c_cflag &= ~CSIZE;
  switch (s.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default:
      lastError_ = "unsupported data bits";
      return false;
  }
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (s.parity) {
    case Parity::None: break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    default:
      lastError_ = "unsupported parity";
      return false;
  }
  // Received parity errors are not marked into the data stream (raw mode keeps INPCK off).
  switch (s.stopBits) {
    case StopBits::One: t.c_cflag &= ~CSTOPB; break;
    // termios has no 1.5: two stop bits is what the UART does for 1.5 with 5 data bits.
    case StopBits::OnePointFive:
    case StopBits::Two: t.c_cflag |= CSTOPB; break;
    default:
      lastError_ = "unsupported stop bits";
      return false;
  }
  const speed_t sp = SpeedConstant(s.baud);
  if (sp != B0) {
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
  } else if (s.baud == 0) {
    lastError_ = "baud rate 0";
    return false;
  }
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    lastError_ = ErrText("tcsetattr");
    return false;
  }
  if (sp == B0 && !detail::SetOtherBaud(fd_, s.baud)) {
    lastError_ = ErrText("baud rate");
    return false;
  }
  return true;
}

size_t SerialDevice::Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs) {
  lastReadStopped_ = false;
  if (fd_ < 0 || n == 0 || hungUp_) return 0;
  const uint64_t deadline = MonotonicUs() + static_cast<uint64_t>(totalTimeoutMs) * 1000;
  size_t got = 0;
  while (got < n) {
    uint64_t until = deadline;
    if (got > 0 && intervalMs > 0)
      until = std::min(deadline, MonotonicUs() + static_cast<uint64_t>(intervalMs) * 1000);
    // Take what is already there before waiting (also when the time is up).
    const ssize_t r = ::read(fd_, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {  // the other end is gone (pty master closed)
      hungUp_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {  // EIO: device pulled
      lastError_ = ErrText("read");
      hungUp_ = true;
      break;
    }
    if (RemainingUs(until) == 0) break;
    short rev = 0;
    const int pr = PollFor(fd_, POLLIN, until, rev, wakeFd_);
    if (pr == -2) {  // the stop request: what has arrived so far is kept
      lastReadStopped_ = true;
      break;
    }
    if (pr < 0) {
      lastError_ = ErrText("poll");
      break;
    }
    if (pr == 0) break;  // time-out
    if (rev & POLLNVAL) break;
    if ((rev & (POLLHUP | POLLERR)) && !(rev & POLLIN)) {
      hungUp_ = true;
      break;
    }
    // POLLIN (possibly with POLLHUP): the read above tells data from end of file.
  }
  return got;
}

size_t SerialDevice::Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) {
  if (fd_ < 0 || n == 0) return 0;
  if (hungUp_) return 0;
  const uint64_t deadline = MonotonicUs() + static_cast<uint64_t>(totalTimeoutMs) * 1000;
  size_t put = 0;
  while (put < n) {
    const ssize_t w = ::write(fd_, buf + put, n - put);
    if (w > 0) {
      put += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      lastError_ = ErrText("write");
      if (errno == EIO) hungUp_ = true;
      return put;
    }
    if (RemainingUs(deadline) == 0) return put;
    short rev = 0;
    const int pr = PollFor(fd_, POLLOUT, deadline, rev);
    if (pr < 0) {
      lastError_ = ErrText("poll");
      return put;
    }
    if (pr == 0) return put;  // time-out
    if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
      if (!(rev & POLLOUT)) {
        hungUp_ = (rev & POLLNVAL) == 0;
        return put;
      }
    }
  }
  WaitOutputDrained(deadline);
  return put;
}

// A write on Linux returns while the bytes may still wait in the driver. Wait (bounded)
// until the output queue is empty: on a UART the bytes have then left; on a pty the queue
// always reads 0 because the bytes already sit in the other side's input, which nothing
// here ever discards.
//
// Each wait lasts as long as the queued bytes need on the line at the current settings
// (at least 50 us), then the queue is looked at again. Fixed or growing poll steps would
// let a write end up to a whole step after its last byte left, and the protocols here
// write a frame and then wait for the answer: that late start adds to every turn of the
// line. When the line speed cannot be read, the steps grow from 50 us to 2 ms.
void SerialDevice::WaitOutputDrained(uint64_t deadlineUs) {
  uint64_t byteUs = 0;
  LineSettings line;
  if (GetLine(line) && line.baud > 0) {
    const uint64_t bits = 1u + line.dataBits + (line.parity == Parity::None ? 0u : 1u) +
                          (line.stopBits == StopBits::One ? 1u : 2u);
    byteUs = bits * 1000000u / line.baud;
  }
  uint64_t stepUs = 50;
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const int64_t left = RemainingUs(deadlineUs);
    if (left == 0) return;
    uint64_t waitUs = stepUs;
    if (byteUs > 0) {
      waitUs = std::max<uint64_t>(50, static_cast<uint64_t>(queued) * byteUs);
    } else {
      stepUs = std::min<uint64_t>(stepUs * 2, 2000);
    }
    MonotonicSleepUs(std::min<uint64_t>(waitUs, static_cast<uint64_t>(left)));
  }
}

bool SerialDevice::PurgeInput() {
  if (fd_ < 0) return false;
  if (tcflush(fd_, TCIFLUSH) != 0) {
    lastError_ = ErrText("tcflush");
    return false;
  }
  return true;
}

bool SerialDevice::PurgeOutput() {
  // Every write has already waited for its bytes to leave (within its time-out), so there
  // is nothing pending that a purge could still stop; tcflush(TCOFLUSH) is never used
  // because it would drop bytes the other side has not read yet.
  return fd_ >= 0;
}

size_t SerialDevice::InputQueued() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool SerialDevice::SetModemLine(int bit, bool on, const char* name) {
  if (fd_ < 0) return false;
  if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
  if (errno == ENOTTY || errno == EINVAL) {  // pty, some USB bridges: no modem lines
    noModemLines_ = true;
    return true;
  }
  lastError_ = ErrText(name);
  return false;
}

bool SerialDevice::SetDtr(bool on) { return SetModemLine(TIOCM_DTR, on, "DTR"); }
bool SerialDevice::SetRts(bool on) { return SetModemLine(TIOCM_RTS, on, "RTS"); }

uint32_t SerialDevice::ClearError() {
  if (fd_ < 0) return 0;
  serial_icounter_struct c{};
  if (ioctl(fd_, TIOCGICOUNT, &c) != 0) return 0;  // pty and most USB devices: no counters
  LineCounters now{};
  std::memcpy(&now, &c, sizeof c);
  uint32_t flags = 0;
  if (now.buf_overrun != lastCounts_.buf_overrun) flags |= kCeRxOver;
  if (now.overrun != lastCounts_.overrun) flags |= kCeOverrun;
  if (now.parity != lastCounts_.parity) flags |= kCeRxParity;
  if (now.frame != lastCounts_.frame) flags |= kCeFrame;
  if (now.brk != lastCounts_.brk) flags |= kCeBreak;
  lastCounts_ = now;
  return flags;
}

}  // namespace ol
