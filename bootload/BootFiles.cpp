/*
 * Recognises boot files and program files, and loads a boot file into its download image.
 * ChooseBootFile reads a boot file once, taking a CRC-32 over the whole file while keeping only
 * its first kBootTagSpan bytes; MatchBootTag then takes the boot type and texts from fixed tags at
 * fixed offsets. ChooseProgramFile checks a program file's first 512 bytes for its kind's tag and,
 * for FILESYS, keeps the identity word. CtrlVersionOf derives a Ctrl file's type and version text
 * from the file name or from the contents. BuildDownloadImage reads a boot file into a 0xFF-filled
 * buffer of the length to download.
 */
#include "bootload/BootFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/Gbk.h"

namespace ol {

namespace {

struct BootTag {
  const char* tag;
  size_t length;
  size_t offset;
  int bootType;
  size_t versionOffset;  // 0: no version text
};

// Tested in this order; the first match wins.
constexpr BootTag kBootTags[] = {
    {"KALV5-CTRL-", 11, 128, kBootFactory, 0},
    {"KALV5-BOOT      ", 16, 256, kBootSysMem, 272},
    {"NOVA-612-CTRL   ", 16, 256, kBootSysMem, 272},
    {"VOLTAN3-BOOT    ", 16, 256, kBootSysMem, 272},
    {"VEX-M3-BOOT     ", 16, 512, kBootSysMem, 560},
    {"VOLTAN2-BOOT    ", 16, 22400, kBootRom, 22416},
};
// 22416 + 16 = 22432 bytes, the end of the furthest tag or text field, so a head of this length is
// enough for MatchBootTag.
constexpr size_t kBootTagSpan = 22416 + 16;  // the furthest byte any boot tag or text needs
constexpr size_t kProgramHead = 512;
constexpr size_t kCtrlSearchLimit = 64u << 20;  // "CCYZ-" is looked for in the first 64 MiB

bool TagAt(std::span<const uint8_t> b, size_t offset, const char* tag, size_t length) {
  // Comparing length with size minus offset cannot overflow. A file that ends before the tag's
  // last byte never matches.
  if (offset > b.size() || length > b.size() - offset) return false;
  return std::memcmp(b.data() + offset, tag, length) == 0;
}

// A 16-byte text field, up to its first NUL; the files' texts are GBK.
std::string Field16(std::span<const uint8_t> b, size_t offset) {
  std::string out;
  for (size_t i = 0; i < 16 && offset + i < b.size() && b[offset + i] != 0; ++i)
    out.push_back(static_cast<char>(b[offset + i]));
  return GbkToUtf8(out);
}

// The type character as text: printable ASCII as it is, anything else as '?'.
char Printable(uint8_t c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

}  // namespace

// Reads in 64 KiB chunks up to maxBytes. Reaching the end of the file early still succeeds with
// fewer bytes, and an empty file gives true with empty out. Only a stream error returns false.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  bool ok = true;
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof(chunk), maxBytes - out.size());
    size_t n = std::fread(chunk, 1, want, f);
    out.insert(out.end(), chunk, chunk + n);
    if (n < want) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// The tags are tried in array order. The KALV5-CTRL- tag has no version offset, so it leaves
// typeText and versionText empty. productionPrograms is set only for the KALV5-BOOT tag. With no
// match, m is returned as default-constructed.
BootTagMatch MatchBootTag(std::span<const uint8_t> file) {
  BootTagMatch m;
  for (const auto& t : kBootTags) {
    if (!TagAt(file, t.offset, t.tag, t.length)) continue;
    m.bootType = t.bootType;
    if (t.versionOffset != 0) {
      m.typeText = Field16(file, t.offset);
      m.versionText = Field16(file, t.versionOffset);
    }
    m.productionPrograms = std::strcmp(t.tag, "KALV5-BOOT      ") == 0;
    return m;
  }
  return m;
}

std::string SizeText(uint64_t bytes, bool spaceBeforeParen) {
  char buf[64];
  // 1536 bytes gives "1.500 KB(1536 Bytes)", or "1.500 KB (1536 Bytes)" when the flag is set.
  std::snprintf(buf, sizeof(buf), spaceBeforeParen ? "%3.3f KB (%llu Bytes)" : "%3.3f KB(%llu Bytes)",
                static_cast<double>(bytes) / 1024.0, static_cast<unsigned long long>(bytes));
  return buf;
}

FileChoice ChooseBootFile(const std::string& path, BootFileInfo& info) {
  // The tags lie in the first 22 KB; the checksum covers the whole file, read in pieces.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return FileChoice::OpenFailed;
  std::vector<uint8_t> head;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t length = 0;
  uint8_t chunk[65536];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), f);
    if (n > 0) {
      crc = crc32(crc, chunk, static_cast<uInt>(n));
      // The head keeps collecting across chunks until it holds kBootTagSpan bytes. The CRC and the
      // length still cover every byte read.
      if (head.size() < kBootTagSpan) head.insert(head.end(), chunk, chunk + std::min(n, kBootTagSpan - head.size()));
      length += n;
    }
    if (n < sizeof(chunk)) break;
  }
  bool readError = std::ferror(f) != 0;
  std::fclose(f);
  // A read error is reported the same as a file that cannot be opened.
  if (readError) return FileChoice::OpenFailed;

  BootTagMatch m = MatchBootTag(head);
  // A refusal clears the path, the type and the texts, but leaves sizeText, checksumText and
  // downloadLength as they were.
  if (m.bootType == kBootNone) {
    info.bootType = kBootNone;
    info.versionText.clear();
    info.typeText.clear();
    info.path.clear();
    info.productionPrograms = false;
    return FileChoice::Refused;
  }
  info.path = path;
  info.bootType = m.bootType;
  info.typeText = m.typeText;
  info.versionText = m.versionText;
  info.productionPrograms = m.productionPrograms;
  info.sizeText = SizeText(length);
  char buf[16];
  // The CRC is masked to 32 bits because uLong may be wider, and it is printed in hex without
  // leading zeros.
  std::snprintf(buf, sizeof(buf), "0x%lX", static_cast<unsigned long>(crc & 0xFFFFFFFFul));
  info.checksumText = buf;
  info.downloadLength = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  return FileChoice::Ok;
}

bool HasProgramTag(ProgramFile kind, std::span<const uint8_t> head) {
  switch (kind) {
    // Ctrl, FILESYS and USER tags are at offset 128; font, voice and space-table tags are at
    // offset 0. A head too short for the tag fails inside TagAt.
    case ProgramFile::Ctrl: return TagAt(head, 128, "KALV5-CTRL-", 11);
    case ProgramFile::Sflash:
      return TagAt(head, 0, "KALV5-FONT      ", 16) || TagAt(head, 0, "KALV5-VOICE     ", 16);
    case ProgramFile::Filesys: return TagAt(head, 128, "KALV5-FILESYS", 13);
    case ProgramFile::User: return TagAt(head, 128, "KALV5-USER", 10);
    case ProgramFile::SpaceTable: return TagAt(head, 0, "KALV5-NOR-SPACE", 15);
  }
  return false;
}

const char* ProgramRefusalText(ProgramFile kind) {
  switch (kind) {
    case ProgramFile::Ctrl: return kTextNotCtrlFile;
    case ProgramFile::Sflash: return kTextNotSflashFile;
    case ProgramFile::Filesys: return kTextNotFilesysFile;
    case ProgramFile::User: return kTextNotUserFile;
    case ProgramFile::SpaceTable: return kTextNotSpaceFile;
  }
  return "";
}

uint16_t FilesysIdentity(std::span<const uint8_t> head) {
  // Little-endian at 144 and 145: bytes 01 02 give 0x0201. A head under 146 bytes gives 0.
  if (head.size() < 146) return 0;
  return static_cast<uint16_t>(head[144] | (head[145] << 8));
}

FileChoice ChooseProgramFile(ProgramFile kind, const std::string& path, uint16_t* filesysIdentity) {
  std::vector<uint8_t> head;
  if (!ReadFileBytes(path, head, kProgramHead)) return FileChoice::OpenFailed;
  if (!HasProgramTag(kind, head)) return FileChoice::Refused;
  // The identity is written only for a FILESYS file and a non-null pointer.
  if (kind == ProgramFile::Filesys && filesysIdentity) *filesysIdentity = FilesysIdentity(head);
  return FileChoice::Ok;
}

std::string FileTitle(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // Requiring dot > 0 keeps a name that only starts with a dot whole. "/a/CTRL_1.2.bin" becomes
  // "CTRL_1.2".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

CtrlVersion CtrlVersionOf(const std::string& fileTitle, std::span<const uint8_t> file) {
  CtrlVersion v;
  uint8_t typeByte = file.size() > 139 ? file[139] : 0;
  size_t underscore = fileTitle.find_last_of('_');
  if (underscore != std::string::npos) {
    // With an underscore, the type is byte 139 (0 for a file of 139 bytes or fewer). Title
    // "X_1.05" with byte 139 'A' gives "A型 V1.05".
    v.typeChar = static_cast<char>(typeByte);
    v.versionText = std::string(1, Printable(typeByte)) + "型 V" + fileTitle.substr(underscore + 1);
  } else {
    // The first "CCYZ-" with a type character after it; the version is the five bytes
    // eight to four bytes before it (those that lie inside the file).
    const char* tag = "CCYZ-";
    size_t limit = std::min(file.size(), kCtrlSearchLimit);
    bool found = false;
    // The limit >= 6 test keeps limit - 6 from wrapping for tiny files. The type byte must also
    // lie within the first 64 MiB.
    for (size_t m = 0; limit >= 6 && m <= limit - 6; ++m) {
      if (std::memcmp(file.data() + m, tag, 5) != 0) continue;
      uint8_t t = file[m + 5];
      v.typeChar = static_cast<char>(t);
      std::string ver;
      // For a match at m = 20, bytes 12 to 16 form the version, cut at the first NUL. A match
      // before offset 8 starts at byte 0.
      for (size_t i = (m >= 8 ? m - 8 : 0); i + 4 <= m; ++i) {
        if (file[i] == 0) break;
        ver.push_back(static_cast<char>(file[i]));
      }
      v.versionText = std::string(1, Printable(t)) + "型 " + GbkToUtf8(ver);
      found = true;
      break;
    }
    if (!found) return v;  // no type character: flag clear, no version text
  }
  v.type3 = v.typeChar == '3';
  return v;
}

bool BuildDownloadImage(const std::string& path, int bootType, uint32_t storedLength, DownloadImage& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint64_t fileLength = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long pos = std::ftell(f);
    if (pos > 0) fileLength = static_cast<uint64_t>(pos);
  }
  std::rewind(f);
  out.downloadLength = storedLength;
  out.sizeTextChanged = false;
  if (fileLength != storedLength) {
    // The file length is rounded up to a multiple of 8: 1001 becomes 1008, and 1000 stays 1000.
    // The clamp keeps the +7 from overflowing. When seeking fails, fileLength stays 0.
    uint64_t rounded = (std::min<uint64_t>(fileLength, UINT32_MAX - 7) + 7) & ~uint64_t{7};
    out.downloadLength = static_cast<uint32_t>(rounded);
    out.sizeTextChanged = true;
    out.sizeText = SizeText(out.downloadLength, true);
  }
  if (bootType == kBootRom) out.downloadLength = kRomImageLength;
  // Bytes past the file's end stay 0xFF, and a file longer than the buffer is cut short. Success
  // depends only on there being no stream error.
  out.buffer.assign(out.downloadLength, 0xFF);
  size_t n = out.buffer.empty() ? 0 : std::fread(out.buffer.data(), 1, out.buffer.size(), f);
  (void)n;
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace ol
