// Fuzzes the reading of boot and production program files: the boot tags and their
// texts, the production program tags, the FILESYS identity and the CTRL version text.
//
// Input: byte 0 chooses the file title's length (0-31), the next bytes are the title,
// the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "bootload/BootFiles.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t titleLen = std::min<size_t>(data[0] & 31u, size - 1);
  std::string title(reinterpret_cast<const char*>(data + 1), titleLen);
  std::span<const uint8_t> file(data + 1 + titleLen, size - 1 - titleLen);

  ol::BootTagMatch m = ol::MatchBootTag(file);
  Check(m.bootType == ol::kBootNone || m.bootType == ol::kBootSysMem || m.bootType == ol::kBootFactory ||
        m.bootType == ol::kBootRom);
  Check(m.typeText.size() <= 48 && m.versionText.size() <= 48);  // 16 GBK bytes as UTF-8
  Check(!m.productionPrograms || m.bootType == ol::kBootSysMem);

  std::span<const uint8_t> head = file.first(std::min<size_t>(file.size(), 512));
  for (auto kind : {ol::ProgramFile::Ctrl, ol::ProgramFile::Sflash, ol::ProgramFile::Filesys, ol::ProgramFile::User,
                    ol::ProgramFile::SpaceTable})
    (void)ol::HasProgramTag(kind, head);
  (void)ol::FilesysIdentity(head);

  ol::CtrlVersion v = ol::CtrlVersionOf(title, file);
  Check(!v.type3 || v.typeChar == '3');
  Check(v.versionText.size() <= 20 + title.size());
  (void)ol::SizeText(file.size());
  (void)ol::FileTitle(title);
  return 0;
}
