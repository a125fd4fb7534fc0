// SerialComm: the port class every page uses to reach a terminal.
//
// Callers fill in portNumber and deviceName ("\\.\COM" + number), call Open and Setup,
// apply their line settings (SetCommMask, GetCommState, change four fields,
// SetCommState) and drive their protocol through ReadData and WriteData.
// The device name is resolved through the port table; an absolute device path is
// accepted as well.
//
// The line-event monitor thread of the original is not provided: no page enables it
// (autoStartMonitor is 0 everywhere), so Open never starts a thread.
//
// On Linux: the port is a termios descriptor (SerialDevice). The time-out block keeps
// its Windows meaning (read total = multiplier * count + constant, interval between
// bytes, MAXDWORD forms). Writes complete before they return, so the output purges
// (0x01, 0x04) never drop written bytes; the input purges flush the receive queue.
// Every operation on a closed port returns 0 without touching the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Result.h"
#include "platform/SerialDevice.h"
#include "serial/Port.h"

namespace ol {

// Purge flags (PurgeComm values).
enum : uint32_t {
  PURGE_TXABORT = 0x01,
  PURGE_RXABORT = 0x02,
  PURGE_TXCLEAR = 0x04,
  PURGE_RXCLEAR = 0x08,
};

// Communication settings block: only the four fields the callers change are modelled.
struct Dcb {
  uint32_t dcbLength = 28;
  uint32_t baudRate = 0;
  uint8_t byteSize = 0;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
};
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
enum : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

struct CommTimeouts {
  uint32_t readIntervalTimeout = 0;
  uint32_t readTotalTimeoutMultiplier = 0;
  uint32_t readTotalTimeoutConstant = 0;  // doubles as the cache of the current read time-out
  uint32_t writeTotalTimeoutMultiplier = 0;
  uint32_t writeTotalTimeoutConstant = 0;
};

class SerialComm : public Port {
 public:
  SerialComm();
  virtual ~SerialComm();
  SerialComm(const SerialComm&) = delete;
  SerialComm& operator=(const SerialComm&) = delete;

  void Close() override;
  virtual void Init();
  virtual void Uninit();
  virtual int Open();
  // Why the last Open failed, in plain words: a port that may not be opened for lack of
  // permission names the dialout group; a busy port says so; a missing one too.
  Result LastOpenResult() const { return lastOpen_; }
  virtual int Setup();

  // Returns the number of bytes read (0..count). Ends when count bytes have arrived or
  // after timeoutMs + count milliseconds. A short count is a time-out to the callers.
  int ReadData(void* buffer, uint32_t count, uint32_t timeoutMs);
  // Returns the number of bytes written; the total write time-out is 1000 ms + 1 ms per byte.
  int WriteData(const void* buffer, uint32_t count);

  // Line settings, in the order the callers use them.
  int SetCommMask(uint32_t mask);
  int GetCommState(Dcb& dcb);
  int SetCommState(const Dcb& dcb);
  // Convenience: event mask, read settings, set the four fields, write back.
  int SetLine(uint32_t baud, uint8_t byteSize = 8, uint8_t parity = NOPARITY,
              uint8_t stopBits = ONESTOPBIT);
  int Purge(uint32_t flags);
  bool SetDtr(bool on) override;

  // ---- Port
  bool IsOpen() const override { return device_.IsOpen(); }
  bool HungUp() const override { return device_.HungUp(); }
  uint32_t Quirks() const override;
  IoResult Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs = 0) override;
  IoResult Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) override;
  bool PurgeInput() override;
  bool DrainOutput(uint32_t timeoutMs) override;
  size_t InputQueued() const override { return device_.InputQueued(); }
  Result SetLine(const LineSettings& settings) override;
  bool SetRts(bool on) override;
  void SetStopToken(StopToken token) override;
  StopToken GetStopToken() const override { return stop_; }
  // The last ReadData ended early because the stop token was stopped.
  bool LastReadStopped() const { return device_.LastReadStopped(); }
  // How often the time-out block has been written to the port (for tests).
  uint32_t TimeoutWrites() const { return timeoutWrites_; }
  uint32_t PortEventMask() const { return portEventMask_; }
  SerialDevice& Device() { return device_; }

  // Builds "\\.\COM<n>" into deviceName and sets portNumber.
  void SetPort(int number);
  // Uses an absolute device path (command line, tests) as the device name.
  void SetDevicePath(const std::string& path);

  int portNumber = 0;
  // "\\.\COM<n>" (resolved through the port table) or an absolute device path.
  std::string deviceName;
  Dcb dcb;
  CommTimeouts timeouts;
  uint32_t createFlags = 0;
  uint32_t receiveThreshold = 0;
  uint32_t eventMask = 0x1FD;
  int monitorRunning = 0;
  int autoStartMonitor = 0;

 private:
  // Stores `timeouts` as the port's time-out block (the block reads and writes obey).
  bool WriteTimeouts();
  SerialDevice device_;
  StopToken stop_;
  Result lastOpen_;
  CommTimeouts portTimeouts_;   // the block as last written to the port
  uint32_t portEventMask_ = 0;  // the event mask as last set on the port
  uint32_t timeoutWrites_ = 0;
};

}  // namespace ol
