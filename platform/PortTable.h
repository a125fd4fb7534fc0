// The port table: COM number <-> device node.
//
// Default numbering (stable, so an operator can predict it):
//   /dev/ttyS<n>    -> COM<n+1>     (n = 0..99; only UARTs the kernel found hardware for)
//   /dev/ttyUSB<n>  -> COM<n+101>   (n = 0..99; USB serial adapters)
//   /dev/ttyACM<n>  -> COM<n+201>   (n = 0..99; USB CDC devices, e.g. terminals' virtual ports)
// The ports folder <data folder>/ports/ holds symbolic links named COMn pointing at any
// tty (a pty of a simulator, a by-id path); each is port n. The settings file's [Ports]
// section (COMn=<device node>) overrides both. Precedence: settings, ports folder,
// default numbering. Numbers are 1..1024. The list is ordered by COM number.
#pragma once

#include <string>
#include <vector>

namespace ol {

struct PortEntry {
  int number = 0;         // COM number
  std::string name;       // "COM7"
  std::string device;     // device node or link target path that Open uses
};

// Where the table is read from; tests point these at a temporary folder tree.
struct PortTableRoots {
  std::string devDir;        // "/dev"
  std::string sysClassTty;   // "/sys/class/tty" (tells present UARTs from empty ttyS slots)
  std::string portsDir;      // PortsDirectory()
  std::string settingsFile;  // SettingsPath()
  static PortTableRoots System();
};

// Present ports ordered by COM number. A device reachable under several numbers is listed
// once, under the number of the highest-precedence layer (between two ports-folder links,
// the newer one). Dangling ports-folder links and overrides naming a missing device are
// left out.
std::vector<PortEntry> EnumeratePorts();
std::vector<PortEntry> EnumeratePortsIn(const PortTableRoots& roots);

// Default COM number for a device node name such as "ttyUSB0" (0 when it has none).
int DefaultComNumber(const std::string& nodeName);

// Resolves what a page or the command line names a port by: "COM7", "\\.\COM7" or an
// absolute device path. Returns the path to open, or "" when unknown.
//
// A name opens what it points to, whichever number the listing shows the device under:
// the settings' override, else the ports folder's link, else the default numbering.
// A ports-folder link is refused when a newer link points at the same device (it was
// left behind by a simulator or device that is gone and its pty was reused); the
// listing shows the device under the newer link only. why says in plain words why a
// name resolves to nothing.
std::string ResolvePort(const std::string& nameOrPath);
std::string ResolvePortIn(const std::string& nameOrPath, const PortTableRoots& roots);
std::string ResolvePortIn(const std::string& nameOrPath, const PortTableRoots& roots, std::string& why);
std::string ResolvePortExplained(const std::string& nameOrPath, std::string& why);

// The COM number under which a device node (or a ports-folder link COMn) appears:
// the link's n, else the table's entry for that device, else its default number; 0 if none.
int ComNumberForDevice(const std::string& devicePath);
int ComNumberForDeviceIn(const std::string& devicePath, const PortTableRoots& roots);

// The COM number of "COM12" / "\\.\COM12": decimal digits after the first three
// characters, standard text-to-integer rules (leading digits, 0 if none).
int PortNumberFromName(const std::string& name);

}  // namespace ol
