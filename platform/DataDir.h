// The program's data folder (appDirectory): ORCHARDLINE_HOME when set, else the
// program's own folder when writable, else ~/.local/share/orchardline/.
// Returned with a trailing '/'. History/, TIMCard/ and ports/ live below it.
#pragma once

#include <string>

namespace ol {

std::string AppDirectory();
// Forgets the cached folder (tests change ORCHARDLINE_HOME between cases). A pinned
// folder stays pinned.
void ResetAppDirectoryCache();
// The folder AppDirectory() would give without a pin.
std::string OperatorAppDirectory();
// Makes dir the data folder of this process, whatever ORCHARDLINE_HOME says, until it
// is pinned again ("" removes the pin). The demonstration mode uses it so that nothing
// it writes reaches the operator's settings. Returns the previous pin.
std::string PinAppDirectory(const std::string& dir);
// Creates a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);
std::string PortsDirectory();    // AppDirectory() + "ports/"
std::string HistoryDirectory();  // AppDirectory() + "History/"

}  // namespace ol
