// Boot and production program files of the boot loader page.
//
// A boot file is recognised by one of six tags at fixed offsets (first match wins); it
// gives the boot type that decides which loader writes it, a type text and a version
// text. The production programs (CTRL, SFLASH, FILESYS, USER, space table) are each
// recognised by their own tag in their first 512 bytes. Tags are compared byte for byte
// over their exact length; a file too short to hold a tag does not match it.
//
// Texts are UTF-8; the file's 16-byte fields are taken byte for byte up to a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ol {

enum BootType : int { kBootNone = 0, kBootSysMem = 16, kBootFactory = 17, kBootRom = 32 };

// Sizes of the type-32 image: what the ROM loader takes, and where the monitor program starts.
inline constexpr uint32_t kRomImageLength = 22528;      // 0x5800
inline constexpr uint32_t kMonitorProgramOffset = 30720;  // 0x7800

// Refusal messages (message boxes).
inline constexpr const char* kTextFileOpenFailed = "打开文件失败, 可能文件被其他进程占用!";
inline constexpr const char* kTextNotBootFile = "不支持此文件下载，请确认打开Boot文件!";
inline constexpr const char* kTextNotCtrlFile = "此文件非KALV5的生产测试文件，请重新选择!";
inline constexpr const char* kTextNotSflashFile = "此文件非KALV5的SFLASH文件，请重新选择!";
inline constexpr const char* kTextNotFilesysFile = "此文件非KALV5的FILESYS文件，请重新选择!";
inline constexpr const char* kTextNotUserFile = "此文件非KALV5的USER文件，请重新选择!";
inline constexpr const char* kTextNotSpaceFile = "此文件非KALV5的NORFLASH空间分配表，请重新选择!";

// What a boot-file tag says about the file.
struct BootTagMatch {
  int bootType = kBootNone;
  std::string typeText;       // the tag ("" for a factory pre-installed program)
  std::string versionText;    // 16 bytes of the file ("" for a factory pre-installed program)
  bool productionPrograms = false;  // "KALV5-BOOT      ": the CTRL and SFLASH choices open
};

// The first boot tag the file holds; bootType 0 when none.
BootTagMatch MatchBootTag(std::span<const uint8_t> file);

// A chosen boot file and what the page shows of it.
struct BootFileInfo {
  std::string path;
  int bootType = kBootNone;
  std::string typeText;
  std::string versionText;
  std::string sizeText;      // "%3.3f KB(%d Bytes)"
  std::string checksumText;  // "0x%X" of the CRC-32
  uint32_t downloadLength = 0;  // the file length when chosen
  bool productionPrograms = false;
};

enum class FileChoice { Ok, OpenFailed, Refused };

// Reads and tests a boot file. Refused: the file holds no boot tag (info.bootType 0).
FileChoice ChooseBootFile(const std::string& path, BootFileInfo& info);

// Production programs, tested on their first 512 bytes.
enum class ProgramFile { Ctrl, Sflash, Filesys, User, SpaceTable };
bool HasProgramTag(ProgramFile kind, std::span<const uint8_t> first512);
// The refusal message of a program kind.
const char* ProgramRefusalText(ProgramFile kind);
// Opens a program file and tests its tag. Filesys: the identity word is read too.
FileChoice ChooseProgramFile(ProgramFile kind, const std::string& path, uint16_t* filesysIdentity = nullptr);

// The FILESYS identity word: 16-bit little-endian at offset 144 of the file.
uint16_t FilesysIdentity(std::span<const uint8_t> first512);

// CTRL program version text and type-3 flag.
struct CtrlVersion {
  char typeChar = 0;      // 0 when the title has no underscore and the data no "CCYZ-"
  std::string versionText;
  bool type3 = false;
};
// From the file title (name without folder and extension) and the whole file.
CtrlVersion CtrlVersionOf(const std::string& fileTitle, std::span<const uint8_t> file);
// The file title of a path: the name without folder and extension.
std::string FileTitle(const std::string& path);

// "%3.3f KB(%d Bytes)"; with spaceBeforeParen "%3.3f KB (%d Bytes)".
std::string SizeText(uint64_t bytes, bool spaceBeforeParen = false);

// The download buffer of a run, built again at every run start.
struct DownloadImage {
  std::vector<uint8_t> buffer;  // downloadLength bytes, 0xFF past the file's end
  uint32_t downloadLength = 0;
  bool sizeTextChanged = false;  // the file changed since it was chosen
  std::string sizeText;          // "%3.3f KB (%d Bytes)" of the new length when changed
};
// Opens the boot file again: a length different from storedLength becomes the new
// length rounded up to a multiple of 8; type 32 always downloads 22528 bytes.
// False when the file cannot be opened or read.
bool BuildDownloadImage(const std::string& path, int bootType, uint32_t storedLength, DownloadImage& out);

// Reads a whole file (at most maxBytes when given). False when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes = SIZE_MAX);

}  // namespace ol
