// Fuzzes the recognition of opened files and everything done with an accepted program
// module: class completion, checksum, frame count, API-edition trailer, version
// comparison; and the EEPROM description block and checksum.
//
// Input: byte 0 chooses the path's length (0-31), the next bytes are the path, the
// rest is the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/TerminalFiles.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A comparison must give -1, 0 or 1, and a field must equal itself and be at least itself;
// comparing with b only has to run.
void CheckVersions(const ol::Field16& a, const ol::Field16& b) {
  const int r = ol::CompareVersions(a, b);
  Check(r >= -1 && r <= 1);
  Check(ol::CompareVersions(a, a) == 0);
  Check(ol::VersionAtLeast(a, a));
  (void)ol::VersionAtLeast(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Example: data[0] = 37 gives 37 % 32 = 5, but with size 4 only 3 bytes follow, so the path
  // takes all 3 and the file is empty.
  const size_t pathLen = std::min<size_t>(data[0] % 32, size - 1);
  const std::string path(reinterpret_cast<const char*>(data + 1), pathLen);
  const std::vector<uint8_t> file(data + 1 + pathLen, data + size);
  const std::span<const uint8_t> head(file.data(), std::min<size_t>(file.size(), 256));

  const ol::Classification c = ol::ClassifyFile(path, head, file.size());
  // Only the first 256 bytes may matter.
  const ol::Classification whole = ol::ClassifyFile(path, file, file.size());
  // Classifying only the 256-byte head must give the same kind, reason and record as classifying
  // the whole file.
  Check(c.kind == whole.kind && c.reason == whole.reason && c.record == whole.record);
  // Outside EEPROM images, a file is accepted exactly when its refusal text is empty.
  Check(c.Accepted() == c.refusal.text.empty() || c.kind == ol::FileKind::EepromImage);

  switch (c.kind) {
    case ol::FileKind::ProgramModule: {
      const ol::ModuleHeader h(head);
      // Keeps the image copy below inside the file.
      Check(h.imageSize() >= ol::kModuleHeaderSize && h.imageSize() <= file.size());
      std::vector<uint8_t> image(file.begin(), file.begin() + h.imageSize());
      Check(ol::CompleteModuleClass(image));
      const ol::Field16 cls = ol::Field16At(image, ol::header::kModuleClass);
      Check(cls[0] != 0 && !std::all_of(cls.begin(), cls.begin() + 10, [](uint8_t b) { return b == 0xFF; }));
      (void)ol::ModuleCrc16(image);
      // Widened to 64 bits so the product cannot wrap; the frames must cover every image byte.
      Check(uint64_t{ol::FrameCount(image.size())} * ol::kFrameDataSize >= image.size());
      std::vector<ol::ApiRequirement> list;
      // The bytes after the image are read as the API-edition trailer.
      const std::span<const uint8_t> rest(file.data() + h.imageSize(), file.size() - h.imageSize());
      for (const auto& r : ol::ParseApiEditionTrailer(rest)) {
        ol::MergeRequirement(list, r);
        CheckVersions(r.minVersion, c.record.version);
      }
      CheckVersions(c.record.version, c.record.creationTime);
      break;
    }
    case ol::FileKind::OsPackage:
      Check(c.record.IsOsPackage());
      CheckVersions(c.record.version, c.record.creationTime);
      break;
    case ol::FileKind::EepromImage: {
      (void)ol::CheckEepromFileSize(path, file.size());
      const ol::EepromInfo info = ol::ReadEepromInfo(file);
      // The description fields are bounded and the checksum text is always 10 characters long.
      Check(info.moduleName.size() <= 22 && info.description.size() <= 36 && info.typeName.size() <= 32);
      Check(ol::EepromChecksumText(file).size() == 10);
      break;
    }
    case ol::FileKind::Refused:
    case ol::FileKind::BadProgramFile:
      // A refusal must give the operator both a text and a caption.
      Check(!c.refusal.text.empty() && !c.refusal.caption.empty());
      break;
  }
  return 0;
}
