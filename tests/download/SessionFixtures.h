// Test files for the download session, made with the simulator's fixture builder:
// a compact module description and the image the terminal must receive for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/Fixtures.h"

namespace oltest {

using FileBytes = std::vector<uint8_t>;

inline void PutText(FileBytes& b, size_t off, size_t width, const std::string& text) {
  if (b.size() < off + width) b.resize(off + width, 0);
  for (size_t i = 0; i < width; ++i) b[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}
struct ModuleSpec {
  std::string kind = "APP";  // tag "NOVA-VEX32-" + kind; also the file's extension
  std::string name;
  std::string type = "T1";
  std::string version = "01-06-03";
  std::string cls{};         // empty: unset (0xFF bytes); "<empty>": first byte NUL
  uint32_t imageSize = 2000;
  uint32_t importantSize = 0;
  uint32_t attribute = 0x11223344;
  std::vector<std::pair<std::string, std::string>> requires_{};  // API-edition trailer
  uint32_t fill = 1;         // seed of the image body
};

// The module file (sim/Fixtures builds it): 256-byte header, body, optional trailer.
inline FileBytes MakeModule(const ModuleSpec& s) {
  ol::sim::ModuleFileSpec f;
  f.kind = s.kind;
  f.name = s.name;
  f.type = s.type;
  f.version = s.version;
  f.attribute = s.attribute;
  f.importantSize = s.importantSize;
  f.classField = s.cls.empty() ? ol::sim::ClassField::Unset
                 : s.cls == "<empty>" ? ol::sim::ClassField::Empty
                                      : ol::sim::ClassField::Set;
  f.cls = s.cls;
  f.bodySize = s.imageSize - 256;
  f.seed = s.fill;
  f.requirements = s.requires_;
  return ol::sim::BuildModuleFile(f);
}

// The image the terminal must receive for a module file: the first imageSize bytes
// with the class field completed.
inline FileBytes ExpectedImage(const ModuleSpec& s, const std::string& completedClass) {
  FileBytes b = MakeModule(s);
  b.resize(s.imageSize);
  PutText(b, 176, 16, completedClass);
  return b;
}

inline FileBytes MakeOsPackage(const std::string& version, uint32_t size) {
  ol::sim::OsPackageSpec spec;
  spec.version = version;
  spec.size = size;
  return ol::sim::BuildOsPackage(spec);
}

using BaseEntry = ol::sim::BaseSystemEntry;
inline FileBytes MakeBasePackage(const std::vector<BaseEntry>& entries) {
  return ol::sim::BuildBaseSystemPackage(entries);
}

inline void WriteFile(const std::string& path, const FileBytes& b) { ol::sim::WriteFileAtomic(path, b); }

}  // namespace oltest
