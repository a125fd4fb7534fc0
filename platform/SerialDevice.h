// A serial device on termios: the Linux stand-in for a Windows COM handle.
//
// Opened exclusive (TIOCEXCL, plus an advisory flock that also holds against root and
// against a second open in this process), raw, non-blocking, input flushed; every read
// and write is bounded by poll(). A device whose other end went away (pty master
// closed, USB device pulled: POLLHUP/POLLERR, a 0-byte read or EIO) is "hung up":
// reads and writes return at once, then and on every later call, and never spin.
//
// Output purges: a write returns only when its bytes have been handed to the driver
// and the driver's output queue (TIOCOUTQ) is empty, bounded by the write's time-out.
// On a UART the bytes have then left; on a pty TIOCOUTQ always reads 0 because the
// bytes already sit in the other side's input. tcflush(TCOFLUSH) is never used (it
// drops bytes the other side has not read, on ptys and UARTs alike): PurgeOutput
// discards nothing. The receive purge is tcflush(TCIFLUSH).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ol {

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OnePointFive = 1, Two = 2 };

struct LineSettings {
  uint32_t baud = 9600;
  uint8_t dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
};

class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens a device node exclusively, raw 8N1 at 9600. Returns false and keeps errno
  // text in LastError() when the node is missing, busy or not a tty.
  bool Open(const std::string& devicePath);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool GetLine(LineSettings& out) const;
  // Applies baud, data bits, parity and stop bits; nothing else of the termios state
  // is changed. A pty that refuses a setting yields false.
  bool SetLine(const LineSettings& s);

  // Reads up to n bytes; ends when n bytes have arrived or at the deadline given as a
  // total time-out in milliseconds (0: only what is already there). With intervalMs > 0
  // the read also ends when that long passes after a byte without the next one.
  // Returns the count read. A hung-up device ends at once, then and on every later call.
  size_t Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs = 0);
  // Writes n bytes within totalTimeoutMs and waits until they have left the driver's
  // output queue (bounded by the same time-out). Returns the count handed over.
  size_t Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs);

  bool PurgeInput();   // tcflush(TCIFLUSH)
  bool PurgeOutput();  // never drops bytes of a completed write (see above)
  size_t InputQueued() const;

  // DTR. On a pty the modem ioctls fail with ENOTTY: that counts as success here
  // ("not supported"), so that opening and line set-up go on.
  bool SetDtr(bool on);
  bool SetRts(bool on);
  // A modem-line call was refused as "not supported" (pty): the port has no modem lines.
  bool NoModemLines() const { return noModemLines_; }
  // errno of the last failed Open (0 after a successful one).
  int LastOpenErrno() const { return lastOpenErrno_; }
  bool HungUp() const { return hungUp_; }
  // A descriptor (an eventfd of a stop request) that ends a waiting read when it becomes
  // readable; -1: none. LastReadStopped() tells whether the last Read ended that way.
  void SetWakeFd(int fd) { wakeFd_ = fd; }
  bool LastReadStopped() const { return lastReadStopped_; }
  // Error flags in the Windows sense, from the line-error counters (TIOCGICOUNT) that
  // changed since the last call. A pty (and most USB devices) has no counters: 0.
  static constexpr uint32_t kCeRxOver = 0x01, kCeOverrun = 0x02, kCeRxParity = 0x04,
                            kCeFrame = 0x08, kCeBreak = 0x10;
  uint32_t ClearError();

  const std::string& LastError() const { return lastError_; }

  // Mirrors the kernel's struct serial_icounter_struct (kept opaque to callers).
  struct LineCounters {
    int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9];
  };

 private:
  void WaitOutputDrained(uint64_t deadlineUs);
  bool SetModemLine(int bit, bool on, const char* name);

  int fd_ = -1;
  bool hungUp_ = false;
  int wakeFd_ = -1;
  bool noModemLines_ = false;
  int lastOpenErrno_ = 0;
  bool lastReadStopped_ = false;
  LineCounters lastCounts_{};
  std::string lastError_;
};

}  // namespace ol
