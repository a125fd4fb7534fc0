// orchardline-cli ports: one line per present port, "COMn <device node>", ordered by
// COM number (the same list the pages' drop-down lists show).
#include <cstdio>

#include "cli/Cli.h"
#include "platform/PortTable.h"

namespace ol::cli {
namespace {

int PortsCommand(const Args& a) {
  if (!a.Positional().empty()) return UsageError("ports", "no arguments expected");
  for (const auto& p : EnumeratePorts()) std::printf("%s %s\n", p.name.c_str(), p.device.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

const CliCommand kPorts({
    "ports",
    "list the serial ports: COMn and device node",
    "",
    "One line per port present, ordered by COM number, as the pages' port lists show them.\n",
    {},
    PortsCommand,
});

}  // namespace
}  // namespace ol::cli
