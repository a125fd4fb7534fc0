/*
 * Passes the simulators' folder helpers on to the platform's data-directory functions.
 */
#include "sim/SimPaths.h"

#include "platform/DataDir.h"

namespace ol::sim {

std::string DefaultPortsFolder() { return ol::PortsDirectory(); }

bool MakeFolders(const std::string& path) { return ol::MakeDirs(path); }

}  // namespace ol::sim
