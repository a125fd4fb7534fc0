#include "sim/SimPaths.h"

#include <sys/stat.h>

#include <cerrno>

// Declared weak here so that the simulator library also links into programs that do
// not carry the platform's data-folder code; such programs must name a folder.
namespace ol {
std::string PortsDirectory() __attribute__((weak));
}

namespace ol::sim {

std::string DefaultPortsFolder() {
  if (&ol::PortsDirectory == nullptr) return {};
  return ol::PortsDirectory();
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), 0775) != 0 && errno != EEXIST) return false;
    }
    pos = next + 1;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ol::sim
