// Port discovery: the COM-port drop-down lists of the pages and the wait for a USB
// virtual serial port. The list logic works on a small interface so that it is tested
// without a window; the Qt combo box implements it in the UI layer.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/PortTable.h"
#include "platform/UsbWatch.h"

namespace ol {

class PortListControl {
 public:
  virtual ~PortListControl() = default;
  virtual int Count() const = 0;
  virtual void Clear() = 0;
  virtual void Add(const std::string& text) = 0;
  virtual void Select(int index) = 0;
  virtual int Selected() const = 0;  // -1 when nothing is selected
  virtual std::string Text(int index) const = 0;
};

// Source of the present ports; the default reads the port table. Tests inject their own.
using PortSource = std::function<std::vector<PortEntry>()>;
PortSource DefaultPortSource();

// Timer tick handler (timer id 1 every 500 ms): refills the list only when the number
// of present ports differs from the number of items; a refill selects the first item.
void RefreshPortList(PortListControl& list, const PortSource& source = DefaultPortSource());
// Page start-up: adds every present port (no comparison, no clearing), selects the first.
void FillPortList(PortListControl& list, const PortSource& source = DefaultPortSource());
// The port number of a list item text ("COM3" -> 3, 0 when there are no digits).
int PortNumberOfItem(const std::string& itemText);

// Waits for a USB virtual serial port that appears after the call began: a new
// /dev/ttyUSB* or /dev/ttyACM* node, or a new COMn link in the ports folder.
// Returns 1 and sets portNumber (through the port table; a link COMn gives n) on arrival;
// 0 on time-out, on cancellation or when the watch could not be set up (1001 tries,
// 60 ms apart, ended early by cancelFlag). The stop event ends every wait at once and
// sets cancelFlag to 1. Waits are 200 ms settle and 120000 ms at most.
struct UsbWaitTiming {
  int retries = 1001;
  uint32_t retryMs = 60;
  uint32_t settleMs = 200;
  uint32_t waitMs = 120000;
  std::string devDir;    // "" = /dev
  std::string portsDir;  // "" = the data folder's ports/
};
int WaitForUsbSerialPort(StopEvent& stopEvent, std::atomic<int>& cancelFlag, int& portNumber,
                         const UsbWaitTiming& timing = UsbWaitTiming());

int IsUsbSerialDriverInstalled();

}  // namespace ol
