// The console's port by name, shared by the "其他" page and the command line: the serial
// ports to offer, and opening the port again after the terminal restarted.
#pragma once

#include <string>
#include <vector>

#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

// The PC's serial ports as port names ("COM3", ...) in the port table's order.
std::vector<std::string> SerialPortNames();

// The console port again after a K420 burn or a "K420V2_RESET": the board may still be
// restarting, so up to 10 attempts 100 ms apart (none once the stop is set). True when
// the port is open (also when it never closed); otherwise why says what the last attempt
// met (empty when none was made). The port must be a SerialComm.
bool ReopenConsolePort(Port& port, const std::string& portName, const StopToken& stop, std::string* why);

}  // namespace ol::console
