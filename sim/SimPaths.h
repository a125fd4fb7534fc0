// Folder helpers of the simulators.
#pragma once

#include <string>

namespace ol::sim {

// The data folder's ports/ folder (ol::PortsDirectory()).
std::string DefaultPortsFolder();
// Creates a folder and its parents; true when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace ol::sim
