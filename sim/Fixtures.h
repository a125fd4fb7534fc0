// Test and demonstration files: program modules, OS packages, base system packages,
// EEPROM images, and a whole demonstration installation of the payment-product
// software. All integers little-endian, all text fields fixed-width and NUL-padded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/TerminalModel.h"

namespace ol::sim {

enum class ClassField { Set, Empty, Unset };  // a class text, a NUL first byte, 16 bytes of 0xFF

struct ModuleFileSpec {
  std::string kind = "APP";  // the three characters after "NOVA-VEX32-"; the file's extension
  std::string name = "Module";
  std::string type = "Type";
  std::string version = "01-00-00";
  std::string created = "2026-01-01 08:00";
  uint32_t attribute = 0;       // offset 124
  uint32_t importantSize = 0;   // offset 132
  ClassField classField = ClassField::Set;
  std::string cls = "Supervisor";  // offset 176 when classField is Set
  size_t bodySize = 1000;       // image bytes after the 256-byte header
  uint32_t seed = 1;            // the body's content
  // API-edition trailer entries (module name, minimum version); no trailer when empty.
  std::vector<std::pair<std::string, std::string>> requirements;
  int64_t imageSizeField = -1;  // >= 0: written at 164 instead of the real image size
};

// The module file: header and body (the image), then the trailer if any.
std::vector<uint8_t> BuildModuleFile(const ModuleFileSpec& spec);

struct OsPackageSpec {
  std::string version = "01-06-03";  // offset 24
  std::string created = "2026-01-01 08:00";  // offset 40
  size_t size = 4096;                // the whole file is the image
  uint32_t seed = 2;
};
std::vector<uint8_t> BuildOsPackage(const OsPackageSpec& spec);

struct BaseSystemEntry {
  std::string tag;      // "NOVA-VEX32-DRV" for a driver, "NOVA-VEX32-CTRL " for the OS
  std::string name;     // "OSDOWNLOAD" for the operating system image
  std::string type;
  std::string version;
  std::vector<uint8_t> image;
};
// Header (entry count at 48, directory offset at 52), the 80-byte directory entries,
// then the images.
std::vector<uint8_t> BuildBaseSystemPackage(const std::vector<BaseSystemEntry>& entries);

struct EepromImageSpec {
  std::string name = "Keypad";          // offset 128, 22 bytes
  std::string driverIndex = "01";       // offset 152, 2 bytes
  std::string description = "Keypad EEPROM";  // offset 154, 36 bytes
  std::string type = "KP-200";          // offset 190, 32 bytes
  std::string hardwareVersion = "HW1.0";  // offset 222, 10 bytes
  size_t size = 256;
  uint32_t seed = 3;
};
std::vector<uint8_t> BuildEepromImage(const EepromImageSpec& spec);

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool WriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error = nullptr);

// A demonstration installation: <folder>/DownloadConfig.ini naming the base system
// package, the package itself, and beside it modules/ with program files for the
// operator to add, plus an EEPROM image. `terminal` describes a terminal that suits
// these files (an older application installed, the printer driver reported, the
// factory-test module that the delete option removes).
struct DemoInstallation {
  std::string folder;
  std::string configPath;
  std::string basePackagePath;
  std::vector<std::string> moduleFiles;  // program modules and the OS package
  std::string eepromImage;
  PackageDescription terminal;
};
// The terminal that suits the demonstration files (`terminal` above).
PackageDescription DemoTerminalPackage();
bool MakeDemoInstallation(const std::string& folder, DemoInstallation& out, std::string* error = nullptr);

}  // namespace ol::sim
