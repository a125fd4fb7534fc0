#include "platform/PortTable.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "platform/DataDir.h"
#include "platform/IniProfile.h"
#include "platform/Settings.h"

namespace ol {
namespace {

// Decimal digits only, no sign, no leading '+'; -1 otherwise.
int ParseIndex(const std::string& s, size_t from) {
  if (from >= s.size() || s.size() - from > 4) return -1;
  int n = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    char p = prefix[i];
    if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
    if (c != p) return false;
  }
  return true;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

bool IsCharDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A canonical path to compare devices by (the path itself when it cannot be resolved).
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

// An 8250-style UART exists for every ttyS minor; "type" is 0 (PORT_UNKNOWN) when the
// kernel found no hardware behind it. Drivers without a "type" attribute only create
// nodes for ports they have, so a bound driver is enough there.
bool UartPresent(const std::string& sysClassTty, const std::string& node) {
  const std::string base = WithSlash(sysClassTty) + node;
  std::ifstream typeFile(base + "/type");
  if (typeFile) {
    long type = 0;
    typeFile >> type;
    return typeFile && type != 0;
  }
  struct stat st {};
  return lstat((base + "/device/driver").c_str(), &st) == 0;
}

// A COMn link of the ports folder that points at a tty, with the time it was made.
struct PortsFolderLink {
  int number = 0;
  std::string device;  // canonical target
  timespec made{};
};

bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::vector<PortsFolderLink> PortsFolderLinks(const std::string& portsDir) {
  std::vector<PortsFolderLink> links;
  if (portsDir.empty()) return links;
  const std::string dir = WithSlash(portsDir);
  for (const auto& name : ListDir(portsDir)) {
    if (!StartsWithNoCase(name, "COM")) continue;
    const int n = ParseIndex(name, 3);
    if (n < 1 || n > 1024 || name[3] == '0') continue;
    struct stat lst {};
    if (lstat((dir + name).c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) continue;
    if (!IsCharDevice(dir + name)) continue;
    links.push_back(PortsFolderLink{n, Canonical(dir + name), lst.st_mtim});
  }
  return links;
}

}  // namespace

PortTableRoots PortTableRoots::System() {
  PortTableRoots r;
  r.devDir = "/dev";
  r.sysClassTty = "/sys/class/tty";
  r.portsDir = PortsDirectory();
  r.settingsFile = SettingsPath();
  return r;
}

int DefaultComNumber(const std::string& nodeName) {
  struct Range {
    const char* prefix;
    int first;
  };
  static const Range kRanges[] = {{"ttyUSB", 101}, {"ttyACM", 201}, {"ttyS", 1}};
  for (const auto& r : kRanges) {
    const std::string p = r.prefix;
    if (nodeName.compare(0, p.size(), p) != 0) continue;
    const int n = ParseIndex(nodeName, p.size());
    if (n < 0 || n > 99) return 0;
    if (nodeName.size() > p.size() + 1 && nodeName[p.size()] == '0') return 0;  // "ttyS01"
    return r.first + n;
  }
  return 0;
}

int PortNumberFromName(const std::string& name) {
  std::string s = name;
  if (s.compare(0, 4, "\\\\.\\") == 0) s = s.substr(4);
  if (s.size() <= 3) return 0;
  // Leading digits as text-to-integer reads them, saturated at the int range: a number
  // too large must stay out of range rather than wrap into a valid port number.
  const long long n = std::strtoll(s.c_str() + 3, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

std::vector<PortEntry> EnumeratePortsIn(const PortTableRoots& roots) {
  // Lowest precedence first; a later layer replaces an earlier one for the same number.
  std::map<int, std::string> byNumber;
  std::map<int, int> layerOf;

  // 1. Default numbering of the kernel's serial device nodes.
  const std::string dev = WithSlash(roots.devDir);
  for (const auto& name : ListDir(roots.devDir)) {
    const int n = DefaultComNumber(name);
    if (n == 0 || !IsCharDevice(dev + name)) continue;
    if (name.compare(0, 4, "ttyS") == 0 && !UartPresent(roots.sysClassTty, name)) continue;
    byNumber[n] = dev + name;
    layerOf[n] = 1;
  }

  // 2. The ports folder: COMn links to any tty. Dangling links are ports that are gone.
  std::map<int, timespec> linkTime;  // when each link was made
  for (const auto& link : PortsFolderLinks(roots.portsDir)) {
    byNumber[link.number] = link.device;
    layerOf[link.number] = 2;
    linkTime[link.number] = link.made;
  }

  // 3. The operator's overrides in the settings file: [Ports] COMn=<device>. An override
  // whose device is absent lists nothing and leaves the number to the layers below.
  if (!roots.settingsFile.empty()) {
    for (const auto& [key, value] : GetProfileSection(roots.settingsFile, "Ports")) {
      if (!StartsWithNoCase(key, "COM")) continue;
      const int n = ParseIndex(key, 3);
      if (n < 1 || n > 1024 || key[3] == '0' || value.empty() || value[0] != '/') continue;
      if (!IsCharDevice(value)) continue;
      byNumber[n] = value;
      layerOf[n] = 3;
    }
  }

  // A device claimed by a higher layer under another number is listed only there. Two
  // ports-folder links to one device: the older link is left over from a device that is
  // gone (its pseudo-terminal was given to the newer one), so the newer link keeps it.
  std::map<std::string, int> owner;  // canonical device -> number that keeps it
  for (const auto& [n, device] : byNumber) {
    const std::string c = Canonical(device);
    auto it = owner.find(c);
    if (it == owner.end() || layerOf[n] > layerOf[it->second] ||
        (layerOf[n] == 2 && layerOf[it->second] == 2 && Newer(linkTime[n], linkTime[it->second])))
      owner[c] = n;
  }
  std::vector<PortEntry> out;
  for (const auto& [n, device] : byNumber) {
    if (owner[Canonical(device)] != n) continue;
    out.push_back(PortEntry{n, "COM" + std::to_string(n), device});
  }
  return out;  // std::map keeps them ordered by number
}

std::vector<PortEntry> EnumeratePorts() { return EnumeratePortsIn(PortTableRoots::System()); }

std::string ResolvePortIn(const std::string& nameOrPath, const PortTableRoots& roots) {
  std::string why;
  return ResolvePortIn(nameOrPath, roots, why);
}

std::string ResolvePortIn(const std::string& nameOrPath, const PortTableRoots& roots, std::string& why) {
  why.clear();
  if (nameOrPath.empty()) {
    why = "no port named";
    return "";
  }
  if (nameOrPath[0] == '/') return nameOrPath;
  std::string s = nameOrPath;
  if (s.compare(0, 4, "\\\\.\\") == 0) s = s.substr(4);
  const int n = StartsWithNoCase(s, "COM") ? ParseIndex(s, 3) : -1;
  if (n < 1 || n > 1024) {
    why = "not a port name (COM1 to COM1024, or a device path)";
    return "";
  }
  // The name opens what it points to, layer by layer, whether or not another number
  // lists the same device: the operator's override, the ports folder's link, the
  // default numbering. Only a ports-folder link that a newer link to the same device
  // has replaced is refused: it was left behind by a device that is gone.
  if (!roots.settingsFile.empty()) {
    for (const auto& [key, value] : GetProfileSection(roots.settingsFile, "Ports")) {
      if (!StartsWithNoCase(key, "COM") || ParseIndex(key, 3) != n || key[3] == '0') continue;
      if (!value.empty() && value[0] == '/' && IsCharDevice(value)) return value;
    }
  }
  const std::vector<PortsFolderLink> links = PortsFolderLinks(roots.portsDir);
  for (const auto& link : links) {
    if (link.number != n) continue;
    for (const auto& other : links) {
      if (other.number != n && other.device == link.device && Newer(other.made, link.made)) {
        why = "the link COM" + std::to_string(n) + " is left over from a device that is gone; COM" +
              std::to_string(other.number) + " now names " + link.device;
        return "";
      }
    }
    return link.device;
  }
  const std::string dev = WithSlash(roots.devDir);
  for (const auto& name : ListDir(roots.devDir)) {
    if (DefaultComNumber(name) != n || !IsCharDevice(dev + name)) continue;
    if (name.compare(0, 4, "ttyS") == 0 && !UartPresent(roots.sysClassTty, name)) continue;
    return dev + name;
  }
  why = "no device is present as COM" + std::to_string(n);
  return "";
}

std::string ResolvePort(const std::string& nameOrPath) {
  if (!nameOrPath.empty() && nameOrPath[0] == '/') return nameOrPath;
  return ResolvePortIn(nameOrPath, PortTableRoots::System());
}

std::string ResolvePortExplained(const std::string& nameOrPath, std::string& why) {
  why.clear();
  if (!nameOrPath.empty() && nameOrPath[0] == '/') return nameOrPath;
  return ResolvePortIn(nameOrPath, PortTableRoots::System(), why);
}

int ComNumberForDeviceIn(const std::string& devicePath, const PortTableRoots& roots) {
  const size_t slash = devicePath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : devicePath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
  if (!roots.portsDir.empty() && Canonical(dir) + "/" == Canonical(WithSlash(roots.portsDir)) + "/" &&
      StartsWithNoCase(name, "COM")) {
    const int n = ParseIndex(name, 3);
    return n >= 1 && n <= 1024 ? n : 0;
  }
  const std::string c = Canonical(devicePath);
  for (const auto& p : EnumeratePortsIn(roots))
    if (Canonical(p.device) == c) return p.number;
  return DefaultComNumber(name);
}

int ComNumberForDevice(const std::string& devicePath) {
  return ComNumberForDeviceIn(devicePath, PortTableRoots::System());
}

}  // namespace ol
