// The boot loader page's runs, one per boot type, Qt-free:
//   type 17  the factory pre-installed program through the frame protocol;
//   type 32  the ROM loader image, then the monitor program through the frame protocol;
//   type 16  the system-memory loader image, then (with a CTRL program chosen) the
//            production programs over the terminal's new USB serial port.
// Each run prepares (reads the boot file again, builds the download buffer), repeats for
// the next board in loop download, and cleans up. Texts go to the view in the order the
// page shows them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bootload/BootDownload.h"
#include "bootload/BootView.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialComm.h"

namespace ol {

inline constexpr const char* kTextRunOk = "本次下装成功!";
inline constexpr const char* kTextOpenFileFirst = "请先打开下载文件";
inline constexpr const char* kTextSerialOpenFailed = "串口打开失败, 可能文件被其他进程占用!";
inline constexpr const char* kTextDrivenFailed = "本次下载失败，请重新对该板进行下载!";
inline constexpr const char* kTextNoUsbPort = "搜索不到USB端口!";
inline constexpr const char* kTextDeviceOpenFailed = "设备打开失败!";
inline constexpr const char* kTextCancelQuestion = "软件正在下载过程中, 是否退出!\n确认-退出 取消-继续";

// Waits of a run (tests shorten them).
struct BootTimings {
  uint32_t loopStepMs = 100;          // 10 steps (types 16, 17) or 20 steps (type 32) between boards
  uint32_t selfCheckSettleMs = 3000;  // after the self-check
  uint32_t betweenProgramsMs = 10;    // after the space table
  UsbWaitTiming usb;
};

struct BootJob {
  std::string portText;   // "COM3" (or an absolute device path)
  uint32_t baud = 115200; // the type-32 run's line
  BootPrograms programs;  // boot type, boot file and production programs
  uint32_t storedLength = 0;  // the download length kept by the page
  bool type3 = false;
  bool loop = false;
  bool driven = false;
  BootTimings timings;
};

class BootWorker {
 public:
  // counter: the page's success counter (type 16), kept across runs.
  BootWorker(BootJob job, BootView& view, BootCancel& cancel, std::atomic<uint32_t>& counter);

  // The run of the job's boot type, to its end. True when its last board succeeded.
  bool Run();

  // After Run: the download length the page keeps, the type-32 identity text, whether the
  // last type-32 run succeeded, the last status text shown.
  uint32_t DownloadLength() const { return job_.storedLength; }
  const std::string& Identity() const { return identity_; }
  bool LastRunSucceeded() const { return lastRunSucceeded_; }
  const std::string& FinalStatus() const { return finalStatus_; }

 private:
  bool Prepare();
  void CleanUp();
  bool Cancelled() { return CancelRequested(view_, cancel_); }
  // steps x loopStepMs with the progress position counting; false when cancelled.
  bool WaitBetweenBoards(int steps, const char* text);
  // A pause that ends early (false) on the operator's cancel.
  bool Pause(uint32_t ms);
  void Status(const std::string& text);
  void ShowCounter();

  bool RunFactory();
  bool RunRom();
  bool RunSysMem();
  // Type 16 after the image: the USB port, SFLASH and CTRL, the self-check, T, F and U.
  bool ProductionPrograms(std::string& result);

  BootJob job_;
  BootView& view_;
  BootCancel& cancel_;
  std::atomic<uint32_t>& counter_;
  std::vector<uint8_t> image_;
  SerialComm port_;  // the page's port: the frame protocol and the self-check
  std::string identity_;
  bool lastRunSucceeded_ = false;
  std::string finalStatus_;
};

}  // namespace ol
