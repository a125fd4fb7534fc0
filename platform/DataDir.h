// The program's data folder (appDirectory): ORCHARDLINE_HOME when set, else the
// program's own folder when writable, else ~/.local/share/orchardline/.
// Returned with a trailing '/'. History/, TIMCard/ and ports/ live below it.
#pragma once

#include <string>

namespace ol {

std::string AppDirectory();
// Forgets the cached folder (tests change ORCHARDLINE_HOME between cases).
void ResetAppDirectoryCache();
// Creates a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);
std::string PortsDirectory();    // AppDirectory() + "ports/"
std::string HistoryDirectory();  // AppDirectory() + "History/"

}  // namespace ol
