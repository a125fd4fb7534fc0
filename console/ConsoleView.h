// What the production test console's worker needs from whoever shows it: the "其他" page,
// the command line, or a test that records.
//
// Threads: every call of ConsoleView and every ConsoleDrivers function is made from the
// console worker's thread (SetTimeThread), never from the UI thread. A page implements
// them by handing the work to its UI thread and, where a result is needed (a file
// dialog, a hand-over start), waiting for it; the waits of such calls must end when the
// worker's stop token is stopped (the page's Stop must never hang on its own worker).
//
// Texts are UTF-8. The terminal's GBK text is converted before it reaches Append, so
// Append never sees GBK bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

// The console's text colour; what is appended after a change takes the new colour.
enum class Colour { Black, Red };

// Which configuration files a load accepts.
enum class ConfigNeed {
  Any,        // the "配置文件" box: INI or any PCT kind
  NovaPct,    // the configuration download: NOVA-VEX32-PCT only
  Kalv5Pct,   // "@Q60SetConfig": KALV5-PCT only
  IniOrPct,   // "@DownIni": INI or any PCT kind
};

class ConsoleView {
 public:
  virtual ~ConsoleView() = default;

  // Console append: the text goes at the end of the console in the current colour.
  // The console drops its first half once it holds more than 131072 characters
  // (ConsoleText models that rule; the page applies it to its widget).
  virtual void Append(const std::string& utf8) = 0;
  virtual void SetColour(Colour colour) = 0;

  // The terminal answered the console request key with '*': the page stops sending
  // 0xB0 and unticks "显示控制台".
  virtual void ConsoleAnswered() = 0;

  // The operator chooses a file: an absolute path, or empty when cancelled. kind is
  // "config" (filter "配置文件(*.pct,*.ini)") or "img" (filter "img文件(*.img)").
  // Returns at once with an empty path when the stop token is stopped.
  virtual std::string ChooseFile(const std::string& kind) = 0;

  // A refused file: the page shows a message box with this text (modal for the worker:
  // it returns when the box is closed, or at once when the stop token is stopped).
  virtual void ShowMessage(const std::string& utf8) = 0;

  // The loaded-file state changed (a box must be ticked or unticked, its caption set,
  // status bar part 0 shown). The page reads ConfigFiles::Snapshot() on its UI thread.
  virtual void FilesChanged() = 0;
};

// The 83XX test file download that follows every configuration download.
struct TestFileRun {
  bool ran = false;          // false: the "83XX测试文件" box is not ticked; nothing was done
  int result = 1;            // RunExternalDownload's result: 0 success
  std::string fileNameUtf8;  // the download page's last file name
};

// Hand-overs to other subsystems. Each is optional: an empty function means the hand-over
// is not available here, and the worker says so in the console instead of pretending.
struct ConsoleDrivers {
  // "@SetSerial": lends the open console port to the serial number page (driven mode) and
  // brings that page to the front. Returns false when the hand-over could not start.
  // When it started, the one who ends it (the serial number page, success or failure)
  // calls SetTimeThread::HandOverEnded(); the worker waits for that or for its stop,
  // then calls serialHandOverBack() (bring the "其他" page back, take the port back).
  std::function<bool(Port& port)> serialHandOver;
  std::function<void()> serialHandOverBack;

  // The 83XX test file download over the console port (the download page's
  // RunExternalDownload), bringing page 0 to the front and back. Must end when stop is.
  std::function<TestFileRun(Port& port, StopToken stop)> testFileDownload;

  // The serial ports of the PC for "@TESTCOM", as port names ("COM3", ...) in list order.
  std::function<std::vector<std::string>()> listSerialPorts;

  // K420 check mode: the burn and test-mode sequence (true: the port is open and the
  // console runs on), and the test-mode entry after "K420V2_RESET". The worker reopens
  // nothing itself after these.
  std::function<bool(Port& port, StopToken stop)> k420BurnAndTest;
  std::function<bool(Port& port, StopToken stop)> k420TestModeEntry;
};

}  // namespace ol::console
