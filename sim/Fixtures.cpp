/*
 * Builds the fixture files as byte vectors in memory: module files with a 256-byte header, a body
 * and an optional trailer; OS packages; base system packages with a directory; and EEPROM images.
 * Each body is filled with seeded bytes, so the same spec always gives the same file.
 * WriteFileAtomic puts a vector on disk through a temporary file. MakeDemoInstallation combines
 * all the builders into a folder layout and returns, in DemoInstallation, the paths it wrote
 * together with a terminal description that suits them.
 */
#include "sim/Fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/SimBytes.h"
#include "sim/SimPaths.h"

namespace ol::sim {

namespace {

constexpr size_t kHeaderSize = 256;

// Deterministic filler so that every image differs and errors show in CRCs.
void Fill(std::vector<uint8_t>& out, size_t from, size_t n, uint32_t seed) {
  // Each output byte is the low 8 bits of a shift-and-xor state, so the seed alone fixes the body.
  // Equal specs give equal bytes, and a different seed changes the content.
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  // A state of zero would stay zero under these shifts and give an all-zero body, so it is forced
  // to 1.
  if (x == 0) x = 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[from + i] = static_cast<uint8_t>(x);
  }
}

}  // namespace

std::vector<uint8_t> BuildModuleFile(const ModuleFileSpec& s) {
  const size_t imageSize = kHeaderSize + s.bodySize;
  std::vector<uint8_t> f(imageSize, 0);
  SetText(f, 0, 16, "NOVA-VEX32-" + s.kind);
  SetText(f, 16, 16, s.name);
  SetText(f, 32, 16, s.type);
  SetText(f, 48, 16, s.version);
  SetText(f, 80, 16, s.created);
  SetLe32(f, 124, s.attribute);
  SetLe32(f, 132, s.importantSize);
  // By default the field holds the header plus body, without the trailer. For example, bodySize
  // 1000 is written as 1256.
  SetLe32(f, 164, s.imageSizeField >= 0 ? static_cast<uint32_t>(s.imageSizeField) : static_cast<uint32_t>(imageSize));
  switch (s.classField) {
    case ClassField::Set:
      SetText(f, 176, 16, s.cls);
      break;
    case ClassField::Empty:
      SetText(f, 176, 16, "");
      break;
    case ClassField::Unset:
      std::memset(f.data() + 176, 0xFF, 16);
      break;
  }
  Fill(f, kHeaderSize, s.bodySize, s.seed);
  // The trailer is a 32-byte head (16 marker bytes, then the count at +16) followed by 32 bytes
  // per requirement: the name at +0 and the minimum version at +16. Two requirements add 32 + 64 =
  // 96 bytes.
  if (!s.requirements.empty()) {
    size_t at = f.size();
    f.resize(at + 32 + 32 * s.requirements.size(), 0);
    std::memcpy(f.data() + at, "NOVA-API-EDITION", 16);
    SetLe32(f, at + 16, static_cast<uint32_t>(s.requirements.size()));
    for (size_t i = 0; i < s.requirements.size(); ++i) {
      SetText(f, at + 32 + 32 * i, 16, s.requirements[i].first);
      SetText(f, at + 48 + 32 * i, 16, s.requirements[i].second);
    }
  }
  return f;
}

std::vector<uint8_t> BuildOsPackage(const OsPackageSpec& s) {
  // The file is at least 64 bytes, so the created field at 40..55 always fits, even for a smaller
  // requested size.
  std::vector<uint8_t> f(std::max<size_t>(s.size, 64), 0);
  Fill(f, 0, f.size(), s.seed);
  // Bytes 0-10 must not read "NOVA-VEX32-", or the file would pass for a module.
  std::memset(f.data(), 0, 8);
  // Only the 15 text bytes are copied, with no NUL. f[23] ends the tag so that the version field
  // starts cleanly at 24.
  std::memcpy(f.data() + 8, "NOVA-VEX32-CTRL", 15);
  f[23] = 0;
  SetText(f, 24, 16, s.version);
  SetText(f, 40, 16, s.created);
  return f;
}

std::vector<uint8_t> BuildBaseSystemPackage(const std::vector<BaseSystemEntry>& entries) {
  constexpr size_t kHeader = 64, kEntry = 80;
  std::vector<uint8_t> f(kHeader + kEntry * entries.size(), 0);
  SetLe32(f, 48, static_cast<uint32_t>(entries.size()));
  SetLe32(f, 52, static_cast<uint32_t>(kHeader));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const size_t d = kHeader + kEntry * i;
    SetText(f, d, 16, e.tag);
    SetText(f, d + 16, 16, e.name);
    SetText(f, d + 32, 16, e.type);
    SetText(f, d + 48, 16, e.version);
    SetLe32(f, d + 64, static_cast<uint32_t>(e.image.size()));
    // The offset is the file size just before this image is appended, so the images follow the
    // directory in entry order. With two entries, the first image starts at 64 + 2*80 = 224.
    SetLe32(f, d + 68, static_cast<uint32_t>(f.size()));
    f.insert(f.end(), e.image.begin(), e.image.end());
  }
  return f;
}

std::vector<uint8_t> BuildEepromImage(const EepromImageSpec& s) {
  // At least 232 bytes, because the last field, hardwareVersion, ends at 222 + 10.
  std::vector<uint8_t> f(std::max<size_t>(s.size, 232), 0);
  Fill(f, 0, f.size(), s.seed);
  SetText(f, 128, 22, s.name);
  f[150] = f[151] = 0;
  SetText(f, 152, 2, s.driverIndex);
  SetText(f, 154, 36, s.description);
  SetText(f, 190, 32, s.type);
  SetText(f, 222, 10, s.hardwareVersion);
  return f;
}

bool WriteFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // The temporary name sits beside the target, so the rename stays within one directory, and the
  // pid keeps two processes writing the same path from sharing a temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns zero makes no progress, so it fails like an error instead of looping
    // forever.
    if (w <= 0) {
      if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // A failed close is also treated as a failed write, and the temporary file is removed on either
  // failure, so no partial target appears.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

PackageDescription DemoTerminalPackage() {
  PackageDescription t;
  t.osName = "OSDOWNLOAD";
  t.osVersion = "01-06-03";
  t.drivers = {{"PrinterDrv", "Thermal"}};
  t.modules = {Installed("NOVA-VEX32-LIB", "SysLib", "Core", "01-00-02", "System", 9256),
               Installed("NOVA-VEX32-APP", "PayApp", "Payment", "01-01-00", "Supervisor", 18000),
               Installed("NOVA-VEX32-RAM", "FactTestSRAM", "Test", "01-00-00", "System", 4096)};
  return t;
}

bool MakeDemoInstallation(const std::string& folderIn, DemoInstallation& out, std::string* error) {
  std::string folder = folderIn;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string modules = folder + "/modules";
  if (!MakeFolders(modules)) {
    if (error) *error = "cannot create " + modules + ": " + std::strerror(errno);
    return false;
  }
  out = DemoInstallation{};
  out.folder = folder;
  out.configPath = folder + "/DownloadConfig.ini";
  out.basePackagePath = folder + "/VEXBase.pkg";

  auto image = [](const ModuleFileSpec& s) {
    auto f = BuildModuleFile(s);
    // Keeps only the header and body, which is what a base package entry carries. None of these
    // specs has requirements, so nothing is cut here.
    f.resize(256 + s.bodySize);  // the image without a trailer
    return f;
  };
  auto spec = [](const std::string& kind, const std::string& name, const std::string& type,
                 const std::string& version, ClassField classField, const std::string& cls, size_t body,
                 uint32_t seed) {
    ModuleFileSpec s;
    s.kind = kind;
    s.name = name;
    s.type = type;
    s.version = version;
    s.classField = classField;
    s.cls = cls;
    s.bodySize = body;
    s.seed = seed;
    return s;
  };
  auto os = [](size_t size) {
    OsPackageSpec s;
    s.version = "01-06-05";
    s.size = size;
    s.seed = 10;
    return BuildOsPackage(s);
  };
  // The body of 9000 bytes gives an image of 9256 bytes, the same size DemoTerminalPackage reports
  // for the installed SysLib.
  ModuleFileSpec syslib = spec("LIB", "SysLib", "Core", "01-00-02", ClassField::Set, "System", 9000, 13);
  syslib.importantSize = 1024;
  std::vector<BaseSystemEntry> base = {
      {"NOVA-VEX32-CTRL ", "OSDOWNLOAD", "", "01-06-05", os(24000)},
      {"NOVA-VEX32-DRV", "PrinterDrv", "Thermal", "01-00-03",
       image(spec("DRV", "PrinterDrv", "Thermal", "01-00-03", ClassField::Unset, "", 6000, 11))},
      {"NOVA-VEX32-DRV", "ModemDrv", "GPRS", "01-00-01",
       image(spec("DRV", "ModemDrv", "GPRS", "01-00-01", ClassField::Unset, "", 5000, 12))},
      {"NOVA-VEX32-LIB", "SysLib", "Core", "01-00-02", image(syslib)},
  };
  std::string ini = "[CTLFile]\r\nFileName=VEXBase.pkg\r\n";
  if (!WriteFileAtomic(out.configPath, std::vector<uint8_t>(ini.begin(), ini.end()), error) ||
      !WriteFileAtomic(out.basePackagePath, BuildBaseSystemPackage(base), error))
    return false;

  // Version 01-02-00 is newer than the 01-01-00 that DemoTerminalPackage has installed, and its
  // requirements give this file a trailer.
  ModuleFileSpec pay = spec("APP", "PayApp", "Payment", "01-02-00", ClassField::Set, "Supervisor", 20000, 21);
  pay.attribute = 0x00010001;
  pay.importantSize = 2048;
  pay.requirements = {{"SysLib", "01-00-01"}, {"NOVA-VEX32-CTRL", "01-06-00"}};
  struct DemoFile {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<DemoFile> files = {
      {"PayApp.APP", BuildModuleFile(pay)},
      {"EmvKernel.LIB", BuildModuleFile(spec("LIB", "EmvKernel", "EMV", "02-01-00", ClassField::Empty, "", 12000, 22))},
      {"PrinterDrv.DRV",
       BuildModuleFile(spec("DRV", "PrinterDrv", "Thermal", "01-00-04", ClassField::Unset, "", 6100, 23))},
      {"VEXOS-010605.ctl", os(24000)},
  };
  for (const auto& f : files) {
    std::string path = modules + "/" + f.name;
    if (!WriteFileAtomic(path, f.bytes, error)) return false;
    out.moduleFiles.push_back(path);
  }
  out.eepromImage = modules + "/Keypad.C02";
  if (!WriteFileAtomic(out.eepromImage, BuildEepromImage({}), error)) return false;

  out.terminal = DemoTerminalPackage();
  return true;
}

}  // namespace ol::sim
