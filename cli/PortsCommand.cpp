// orchardline-cli ports: one line per present port, "COMn <device node>", ordered by
// COM number (the same list the pages' drop-down lists show).
#include <cstdio>

#include "cli/Cli.h"
#include "platform/PortTable.h"

namespace ol::cli {
namespace {

int PortsCommand(const std::vector<std::string>& args) {
  Args a(args);
  std::string error;
  if (!a.Parse({}, {}, error) || !a.Positional().empty()) {
    std::fprintf(stderr, "orchardline-cli ports: %s\nusage: orchardline-cli ports\n",
                 error.empty() ? "no arguments expected" : error.c_str());
    return kExitUsage;
  }
  for (const auto& p : EnumeratePorts()) std::printf("%s %s\n", p.name.c_str(), p.device.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

const CliCommand kPorts("ports", "ports                 list the serial ports: COMn and device node",
                        PortsCommand);

}  // namespace
}  // namespace ol::cli
