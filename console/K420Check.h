// The K420 check (mode "K420检测"): optionally burn the K420's software through the boot
// loader page, log the board, and put the K420 into its board test mode, after which the
// console shows the board's own test output. The console worker calls these through
// ConsoleDrivers::k420BurnAndTest (at its start and after "K420V2_END  ") and
// ConsoleDrivers::k420TestModeEntry (after "K420V2_RESET").
//
// Threads: the console worker's thread. The burn hook blocks while the boot loader page
// works on the UI thread; it must return when the stop token is stopped.
#pragma once

#include <functional>
#include <string>

#include "console/BoardTestView.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

inline constexpr const char* kK420TestCommand = "@K420V2_BOARDTEST";  // 17 bytes, echoed by the K420
inline constexpr int kK420MaxAttempts = 5000;

struct K420Entry {
  bool ok = false;
  int attempts = 0;  // attempts made (the echo came at this one when ok)
};

// Sets the port to 115200 8N1 and sends the test-mode command until the K420 echoes it
// (17 bytes read with 200 ms per attempt). Success when the echo comes at one of the
// first kK420MaxAttempts attempts; the attempts stop there (later ones could not
// count), at the stop, or when the port goes away.
K420Entry EnterK420TestMode(Port& port, const StopToken& stop, int maxAttempts = kK420MaxAttempts);

struct K420Hooks {
  bool burnTicked = false;  // the "K420烧片文件" box
  // One burn through the boot loader page in driven mode on this port: the page's
  // last-run-succeeded flag. Must return when stop is requested.
  std::function<bool(Port& port, const StopToken& stop)> burn;
  // The History log line for the board; false when the log could not be written.
  std::function<bool()> writeHistory;
};

// The burn (repeated until it succeeds or the stop; a failed burn is not asked about)
// and the test-mode entry. True when the K420 is in test mode; the port stays open.
bool K420BurnAndTest(Port& port, const StopToken& stop, const AppendFn& append, const K420Hooks& hooks);
// The entry alone with its failure text.
bool K420TestModeEntry(Port& port, const StopToken& stop, const AppendFn& append);

}  // namespace ol::console
