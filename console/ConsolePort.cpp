/*
 * Lists port names from the port table and reopens the console's SerialComm in a bounded,
 * stoppable retry loop.
 */
#include "console/ConsolePort.h"

#include "console/ConsoleSession.h"
#include "platform/Clock.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"

namespace ol::console {

namespace {
constexpr int kReopenAttempts = 10;
constexpr uint32_t kReopenPauseMs = 100;
}  // namespace

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  for (const PortEntry& e : EnumeratePorts()) names.push_back(e.name);
  return names;
}

bool ReopenConsolePort(Port& port, const std::string& portName, const StopToken& stop, std::string* why) {
  // An open port that has not hung up is returned untouched. A port of any other kind than
  // SerialComm cannot be reopened.
  if (port.IsOpen() && !port.HungUp()) return true;
  auto* comm = dynamic_cast<SerialComm*>(&port);
  if (!comm) return false;
  for (int attempt = 0; attempt < kReopenAttempts && !stop.StopRequested(); ++attempt) {
    // The pause comes only before a retry; a true return from it ends the attempts.
    if (attempt > 0 && SleepUnlessStopped(kReopenPauseMs, stop)) break;
    comm->Close();
    if (OpenConsolePort(*comm, portName, why)) {
      // The stop token is handed to the new port so its reads end on a Stop.
      comm->SetStopToken(stop);
      return true;
    }
  }
  return false;
}

}  // namespace ol::console
