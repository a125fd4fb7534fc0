#include "serial/PortDiscovery.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/Clock.h"

namespace ol {
namespace {

// Item texts longer than this did not fit the 30-byte value buffer of the original
// enumeration and were skipped; the same limit keeps the list free of odd entries.
constexpr size_t kMaxItemText = 29;

std::vector<std::string> ItemTexts(const PortSource& source) {
  std::vector<std::string> texts;
  if (!source) return texts;
  for (const auto& p : source())
    if (!p.name.empty() && p.name.size() <= kMaxItemText) texts.push_back(p.name);
  return texts;
}

}  // namespace

PortSource DefaultPortSource() {
  return [] { return EnumeratePorts(); };
}

void RefreshPortList(PortListControl& list, const PortSource& source) {
  // The comparison counts the items a refill would add, so that a skipped entry does not
  // make every tick refill the list and reset the operator's selection.
  const std::vector<std::string> texts = ItemTexts(source);
  if (static_cast<int>(texts.size()) == list.Count()) return;
  list.Clear();
  for (const auto& t : texts) list.Add(t);
  list.Select(list.Count() > 0 ? 0 : -1);
}

void FillPortList(PortListControl& list, const PortSource& source) {
  for (const auto& t : ItemTexts(source)) list.Add(t);
  list.Select(list.Count() > 0 ? 0 : -1);
}

int PortNumberOfItem(const std::string& itemText) { return PortNumberFromName(itemText); }

int WaitForUsbSerialPort(StopEvent& stopEvent, std::atomic<int>& cancelFlag, int& portNumber,
                         const UsbWaitTiming& timing) {
  stopEvent.Reset();
  PortTableRoots roots = PortTableRoots::System();
  if (!timing.devDir.empty()) roots.devDir = timing.devDir;
  if (!timing.portsDir.empty()) roots.portsDir = timing.portsDir;

  // Set up the watch; retried while it cannot be (the original waited here for the USB
  // driver's registry key to appear).
  ArrivalWatch watch;
  bool started = false;
  for (int i = 0; i < timing.retries; ++i) {
    if (watch.Start(roots.devDir, roots.portsDir)) {
      started = true;
      break;
    }
    if (cancelFlag.load() != 0) return 0;
    if (stopEvent.WaitMs(timing.retryMs)) {
      cancelFlag = 1;
      return 0;
    }
  }
  if (!started) return 0;

  const uint64_t deadline = TickMs() + timing.waitMs;
  for (;;) {
    const uint64_t now = TickMs();
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    std::string device;
    const int r = watch.Wait(left, &stopEvent, device);
    if (r < 0) {
      cancelFlag = 1;
      return 0;
    }
    if (r == 0) return 0;
    // Let the device settle (udev links, permissions) before it is numbered and opened.
    if (stopEvent.WaitMs(timing.settleMs)) {
      cancelFlag = 1;
      return 0;
    }
    const int n = ComNumberForDeviceIn(device, roots);
    if (n >= 1 && n <= 1024) {
      portNumber = n;
      return 1;
    }
    // A device without a COM number (ttyUSB100 and above) is not one the pages can open.
  }
}

int IsUsbSerialDriverInstalled() { return IsUsbCdcDriverAvailable() ? 1 : 0; }

}  // namespace ol
