/*
 * Puts a K420 into its board test mode by sending a 17-byte command at 115200 until the device
 * echoes it back. K420TestModeEntry adds the failure text to that step. K420BurnAndTest first
 * repeats the burn hook until it succeeds (when the burn box is ticked), logs the board, and then
 * enters test mode. Any std::exception it catches becomes console text and a false result.
 */
#include "console/K420Check.h"

#include <cstring>
#include <exception>

#include "platform/Clock.h"

namespace ol::console {
namespace {

constexpr size_t kCommandLength = 17;
constexpr uint32_t kEchoWaitMs = 200;
constexpr uint32_t kBurnRetryPauseMs = 100;

bool Gone(const Port& port) { return !port.IsOpen() || port.HungUp(); }

}  // namespace

K420Entry EnterK420TestMode(Port& port, const StopToken& stop, int maxAttempts) {
  K420Entry entry;
  LineSettings line;
  line.baud = 115200;
  // A closed port or a failed line setting returns ok false with attempts 0.
  if (!port.IsOpen() || !port.SetLine(line).ok()) return entry;
  const auto* command = reinterpret_cast<const uint8_t*>(kK420TestCommand);
  uint8_t echo[kCommandLength];
  while (entry.attempts < maxAttempts && !stop.StopRequested() && !Gone(port)) {
    ++entry.attempts;
    // Input is purged before each send so that leftover bytes from an earlier attempt are never
    // taken for the echo.
    port.PurgeInput();
    port.Write(command, kCommandLength, 1000);
    IoResult r = port.Read(echo, kCommandLength, kEchoWaitMs);
    // Only a full, byte-exact 17-byte echo counts; a short or different read moves on to the next
    // attempt.
    if (r.count == kCommandLength && std::memcmp(echo, command, kCommandLength) == 0) {
      entry.ok = true;
      break;
    }
  }
  return entry;
}

bool K420TestModeEntry(Port& port, const StopToken& stop, const AppendFn& append) {
  if (EnterK420TestMode(port, stop).ok) return true;
  append("K420无法进入测试模式");
  return false;
}

bool K420BurnAndTest(Port& port, const StopToken& stop, const AppendFn& append, const K420Hooks& hooks) {
  try {
    if (hooks.burnTicked) {
      if (!hooks.burn) {
        append("下载流程非正常结束!\r\n");
        return false;
      }
      for (;;) {
        if (stop.StopRequested()) return false;
        if (hooks.burn(port, stop)) break;
        if (stop.StopRequested()) return false;
        append("下载流程非正常结束!\r\n");
        // A burn that fails at once (no device) must not spin.
        if (SleepUnlessStopped(kBurnRetryPauseMs, stop)) return false;
      }
      append("软件下载成功!\r\n");
      // A failed or missing history write is only reported; the test-mode entry still follows.
      if (!hooks.writeHistory || !hooks.writeHistory()) append("记录LOG文件失败!\r\n");
    }
    if (stop.StopRequested()) return false;
    return K420TestModeEntry(port, stop, append);
  } catch (const std::exception& e) {
    append(std::string("\r\n") + e.what() + "\r\n");
    return false;
  }
}

}  // namespace ol::console
