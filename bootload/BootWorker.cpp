/*
 * Runs one board, or a loop of boards, for a BootJob on the run thread, picking the path by boot
 * type: 16 runs the system-memory loader, 17 the factory program download, and any other type the
 * ROM loader. Each board starts with Prepare, which rebuilds the download image and disables the
 * run controls, and ends with CleanUp, which enables them again and reports to a driving page; in
 * loop mode the pair repeats after WaitBetweenBoards. All output goes through BootView, and
 * cancelling relies on the shared BootCancel flag and stop event. Status keeps the last text in
 * finalStatus_.
 */
#include "bootload/BootWorker.h"

#include "bootload/BootFiles.h"
#include "bootload/RomLoader.h"
#include "bootload/SysMemLoader.h"
#include <algorithm>

#include "platform/Clock.h"

namespace ol {

BootWorker::BootWorker(BootJob job, BootView& view, BootCancel& cancel, std::atomic<uint32_t>& counter)
    : job_(std::move(job)), view_(view), cancel_(cancel), counter_(counter) {}

void BootWorker::Status(const std::string& text) {
  finalStatus_ = text;
  view_.SetStatus(text);
}

void BootWorker::ShowCounter() { view_.SetCounterText("成功下载:" + std::to_string(counter_.load()) + " 次"); }

// On failure the run controls were never disabled, so a failing Prepare skips CleanUp and reports
// to a driving page itself.
bool BootWorker::Prepare() {
  DownloadImage img;
  // For example, a file chosen at 1000 bytes that now holds 1003 gets a new length of 1008 (the
  // next multiple of 8), with the 5 bytes past the end set to 0xFF.
  if (!BuildDownloadImage(job_.programs.bootPath, job_.programs.bootType, job_.storedLength, img)) {
    view_.ShowMessage(kTextFileOpenFailed);
    if (job_.driven) view_.SignalDriverDone(false);
    return false;
  }
  if (img.sizeTextChanged) view_.SetSizeText(img.sizeText);
  job_.storedLength = img.downloadLength;
  image_ = std::move(img.buffer);
  view_.SetRunControls(false);
  // Cleared at each board start, so a cancel consumed during the previous board does not stop the
  // next one.
  cancel_.flag.store(0);
  return true;
}

void BootWorker::CleanUp() {
  view_.SetRunControls(true);
  image_.clear();
  image_.shrink_to_fit();
  if (job_.driven) view_.SignalDriverDone(lastRunSucceeded_);
}

// Waits in slices of at most 50 ms; a 120 ms pause, for example, waits 50, 50 and 20. It returns
// false on a cancel, and a set stop event also sets the flag so the caller's later checks see it.
bool BootWorker::Pause(uint32_t ms) {
  uint64_t end = TickMs() + ms;
  for (;;) {
    if (Cancelled()) return false;
    uint64_t now = TickMs();
    if (now >= end) return true;
    // The stop event (set with the operator's cancel) ends the pause at once.
    if (cancel_.stopEvent.WaitMs(static_cast<uint32_t>(std::min<uint64_t>(end - now, 50)))) {
      cancel_.flag.store(1);
      return false;
    }
  }
}

bool BootWorker::WaitBetweenBoards(int steps, const char* text) {
  Status(text);
  // The bar runs from 0 to steps-1 over steps × loopStepMs.
  view_.SetProgressRange(0, steps - 1);
  for (int i = 0; i < steps; ++i) {
    view_.SetProgressPos(i);
    if (!Pause(job_.timings.loopStepMs)) return false;
  }
  return true;
}

bool BootWorker::Run() {
  switch (job_.programs.bootType) {
    case kBootSysMem: return RunSysMem();
    case kBootFactory: return RunFactory();
    // Covers kBootRom and every unlisted type.
    default: return RunRom();
  }
}

bool BootWorker::RunFactory() {
  std::string result = kTextDownloadFailed;
  if (!Prepare()) return false;
  bool ok = false;
  for (;;) {
    view_.SetProgressPos(0);
    view_.SetElapsed("");
    Status("正在握手...");
    ok = DownloadProgram(port_, job_.portText, job_.programs, 'C', result, 0, view_, cancel_) == 1;
    if (!ok || !job_.loop) break;
    // The next board: a cancel during the wait ends the loop instead of being cleared.
    if (!WaitBetweenBoards(10, "本次下装成功! 1秒后重新开始.")) break;
    CleanUp();
    if (!Prepare()) return false;
  }
  // A cancel takes precedence over both the success text and the failure text.
  if (cancel_.flag.load() || Cancelled())
    Status(kTextBootCancelled);
  else
    Status(ok ? kTextRunOk : result);
  CleanUp();
  return ok && !cancel_.flag.load();
}

bool BootWorker::RunRom() {
  std::string result = kTextDownloadFailed;
  lastRunSucceeded_ = false;
  if (!Prepare()) return false;
  SerialComm romPort;
  bool success = false;
  bool cancelled = false;
  for (;;) {
    success = false;
    // Each board opens the port at the job's baud rate; a failure here ends the loop with the
    // open-failed message.
    if (!OpenBootPort(romPort, job_.portText, job_.baud, cancel_.token)) {
      view_.ShowMessage(kTextSerialOpenFailed);
      break;
    }
    uint64_t startTicks = TickMs();
    identity_.clear();
    RomOutcome outcome = WriteRomImage(romPort, image_, view_, cancel_, job_.driven, startTicks, identity_);
    if (outcome == RomOutcome::Written) {
      romPort.Close();  // the start command was sent
      std::string monitor;
      // Passing startTicks makes the elapsed time cover both the ROM image and the monitor
      // download.
      if (DownloadProgram(port_, job_.portText, job_.programs, 'C', monitor, startTicks, view_, cancel_) == 1)
        success = true;
      else
        result = monitor;
    } else {
      result = outcome == RomOutcome::Cancelled ? kTextBootCancelled : kTextDownloadFailed;
    }
    cancelled = cancel_.flag.load() != 0;
    // A driven run always does exactly one board, even with loop checked.
    if (success && job_.loop && !job_.driven) {
      if (!WaitBetweenBoards(20, "本次下装成功! 2秒后重新开始.")) {
        result = kTextBootCancelled;
        cancelled = true;
        success = false;
        break;
      }
      CleanUp();
      lastRunSucceeded_ = false;
      if (!Prepare()) return false;
      continue;
    }
    if (success) {
      result = kTextRunOk;
      lastRunSucceeded_ = true;
    }
    break;
  }
  if (job_.driven) {
    if (!success && !cancelled)
      view_.ShowMessage(kTextDrivenFailed);
    else
      view_.SetDriverIdentity(identity_.substr(0, 8));
  }
  if (romPort.IsOpen()) {
    // Stopped before the start command: start the board anyway, as the loader expects.
    const uint8_t start = 0x01;
    romPort.Write(&start, 1, 1001);
  }
  Status(result);
  romPort.Close();
  CleanUp();
  return success;
}

bool BootWorker::ProductionPrograms(std::string& result) {
  // A cancel that came after the last chunk would be lost to the USB wait, which starts
  // by resetting the stop event: honour it here.
  if (Cancelled()) {
    result = kTextBootCancelled;
    return false;
  }
  Status("正在搜索USB端口...");
  int usb = 0;
  if (WaitForUsbSerialPort(cancel_.stopEvent, cancel_.flag, usb, job_.timings.usb) != 1) {
    result = kTextNoUsbPort;
    return false;
  }
  std::string usbPort = "COM" + std::to_string(usb);
  // D then C, each over the USB serial port found above; the first failure stops the sequence with
  // its text in result.
  for (char kind : {'D', 'C'}) {
    if (DownloadProgram(port_, usbPort, job_.programs, kind, result, 0, view_, cancel_) != 1) return false;
  }
  if (job_.type3) {
    // Only port numbers 1 to 1024 are opened, at a fixed 115200.
    if (usb < 1 || usb > 1024 || !OpenBootPort(port_, usbPort, 115200, cancel_.token)) {
      result = kTextDeviceOpenFailed;
      return false;
    }
    if (TerminalSelfCheck(port_, result, view_, cancel_) != 1) return false;
    port_.Close();
    if (!Pause(job_.timings.selfCheckSettleMs)) {
      result = kTextBootCancelled;
      return false;
    }
    if (DownloadProgram(port_, usbPort, job_.programs, 'T', result, 0, view_, cancel_) != 1) return false;
    if (!Pause(job_.timings.betweenProgramsMs)) {
      result = kTextBootCancelled;
      return false;
    }
    for (char kind : {'F', 'U'}) {
      if (DownloadProgram(port_, usbPort, job_.programs, kind, result, 0, view_, cancel_) != 1) return false;
    }
  }
  return true;
}

bool BootWorker::RunSysMem() {
  std::string result = kTextDownloadFailed;
  if (!Prepare()) return false;
  uint64_t startTicks = TickMs();
  SerialComm loaderPort;
  bool success = false;
  for (;;) {
    // The system-memory loader always opens the port at 115200; job_.baud is not used here.
    if (!OpenBootPort(loaderPort, job_.portText, 115200, cancel_.token)) {
      view_.ShowMessage(kTextSerialOpenFailed);
      break;
    }
    LoaderOutcome outcome = WriteSysMemImage(loaderPort, image_, startTicks, view_, cancel_);
    if (outcome != LoaderOutcome::Written) {
      result = outcome == LoaderOutcome::Cancelled ? kTextBootCancelled : kTextDownloadFailed;
      break;
    }
    // The production programs run only when the CTRL path was sent, that is when its choice was
    // enabled and filled.
    if (!job_.programs.ctrlPath.empty() && !ProductionPrograms(result)) break;
    // Counts every board whose loader write and production programs both succeeded, including
    // boards in loop mode.
    counter_.fetch_add(1);
    if (!job_.loop) {
      result = kTextRunOk;
      success = true;
      ShowCounter();
      break;
    }
    loaderPort.Close();
    if (!WaitBetweenBoards(10, "本次下装成功! 1秒后重新开始.")) {
      ShowCounter();
      result = kTextBootCancelled;
      break;
    }
    CleanUp();
    ShowCounter();
    if (!Prepare()) return false;
    startTicks = TickMs();
  }
  Status(result);
  loaderPort.Close();
  // ProductionPrograms can leave port_ open on a failure, so it is closed here as well.
  port_.Close();
  CleanUp();
  return success;
}

}  // namespace ol
