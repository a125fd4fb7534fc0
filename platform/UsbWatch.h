// Watches for a serial device that arrives after the watch began: a new ttyUSB*/ttyACM*
// node in /dev, or a new COMn link in the ports folder. Used by WaitForUsbSerialPort.
#pragma once

#include <atomic>
#include <string>

namespace ol {

// A stop event that a UI thread signals and a waiting worker sees at once
// (an eventfd under the hood; manual-reset like the Windows event it stands for).
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  void Set();
  void Reset();
  bool IsSet() const;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class ArrivalWatch {
 public:
  ArrivalWatch() = default;
  ~ArrivalWatch();
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  // Starts watching /dev and the ports folder. False when the watch cannot be set up.
  bool Start();
  // Waits up to timeoutMs for an arrival; returns 1 with the arrived device's path in
  // devicePath (the ports-folder link path for a link), 0 on time-out, -1 when stop fired.
  int Wait(uint32_t timeoutMs, const StopEvent* stop, std::string& devicePath);
  void Stop();

 private:
  int inotifyFd_ = -1;
  int devWatch_ = -1;
  int portsWatch_ = -1;
};

// True when the kernel's USB CDC serial driver (cdc_acm) is loaded, built in or installed.
bool IsUsbCdcDriverAvailable();

}  // namespace ol
