// Watches for a serial device that arrives after the watch began: a new ttyUSB*/ttyACM*
// node in /dev, or a new COMn link in the ports folder. Used by WaitForUsbSerialPort.
#pragma once

#include <cstdint>
#include <deque>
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
  // Waits up to ms for the event; true when it is (or becomes) set.
  bool WaitMs(uint32_t ms) const;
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

  // Starts watching /dev and the ports folder (created when missing). False when the
  // watch cannot be set up. Only what arrives after Start is reported.
  bool Start();
  bool Start(const std::string& devDir, const std::string& portsDir);
  // Waits up to timeoutMs for an arrival; returns 1 with the arrived device's path in
  // devicePath (the ports-folder link path for a link), 0 on time-out, -1 when stop fired.
  int Wait(uint32_t timeoutMs, const StopEvent* stop, std::string& devicePath);
  void Stop();

 private:
  std::string devDir_;
  std::string portsDir_;
  std::deque<std::string> pending_;  // arrivals read but not reported yet
  int inotifyFd_ = -1;
  int devWatch_ = -1;
  int portsWatch_ = -1;
};

// True when the kernel's USB CDC serial driver (cdc_acm) is loaded, built in or installed.
bool IsUsbCdcDriverAvailable();
// The same with the roots given ("/sys/module", "/lib/modules", uname's release).
bool IsUsbCdcDriverAvailableIn(const std::string& sysModuleDir, const std::string& modulesDir,
                               const std::string& release);

}  // namespace ol
