// Fuzzes the base system package reader: header, directory and images, and the
// preparation of each image as a recovery-mode module.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/TerminalFiles.h"

// Every rule checked below aborts on failure, so the fuzzer records any input that breaks it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  ol::BaseSystemPackage pkg;
  std::string error;
  // A failed parse must leave an error text and no entries, so a caller never sees a half-filled
  // directory.
  if (!ol::ParseBaseSystemPackage(bytes, pkg, error)) {
    if (error.empty() || !pkg.entries.empty()) std::abort();
    return 0;
  }
  if (pkg.entries.size() > ol::kMaxBaseSystemEntries) std::abort();
  for (const auto& e : pkg.entries) {
    // Widened to 64 bits so that offset plus size cannot wrap and slip under the input length.
    if (uint64_t{e.imageOffset} + e.imageSize > size) std::abort();
    std::vector<uint8_t> image;
    if (!ol::BaseSystemImageBytes(bytes, e, image, error) || image.size() != e.imageSize) std::abort();
    ol::BaseSystemModule m;
    if (ol::BaseSystemModuleImage(e, image, m, error)) {
      if (m.image.size() != image.size() || m.moduleClass != ol::MakeField16("System")) std::abort();
      // Only a non-OS image is checked for the class inside its own header bytes as well.
      if (!e.IsOsImage() && ol::Field16At(m.image, ol::header::kModuleClass) != m.moduleClass) std::abort();
      (void)ol::ModuleCrc16(m.image);
      (void)ol::FrameCount(m.image.size());
    } else if (e.IsOsImage() || image.size() >= 192) {
      std::abort();
    }
  }
  return 0;
}
