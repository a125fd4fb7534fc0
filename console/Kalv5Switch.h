// The "KALV5生产测试" switch: the reader-mode frame that puts a KALV5 terminal into
// production test, the terminal's reply, and the confirm.
//
// The exchange runs on the port the caller hands it: the page's is the console
// connection's port, lent between receive bursts (SetTimeThread::Lend). It never opens,
// closes or purges the port.
#pragma once

#include "serial/Port.h"
#include "platform/StopToken.h"

namespace ol::console {

// Writes the switch frame, collects the reply and, when the reply accepts, writes the
// confirm. True only when the confirm was written. False at once when the port is not
// open; a stop ends the wait for the reply (false, nothing confirmed).
bool RunKalv5Switch(Port& port, const StopToken& stop);

}  // namespace ol::console
