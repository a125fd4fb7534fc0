// Terminal program files: program modules, OS packages, API-edition trailers, the base
// system package and EEPROM images; how an opened file is recognised, accepted or
// refused; module class completion, the module checksum, frame counts, space rounding
// and version comparison.
//
// Text fields are fixed-width byte fields kept as bytes (single-byte or GBK); a field's
// text ends at its first NUL or at the field's end. Conversion to UTF-8 for display is
// the caller's business (platform/Gbk.h). Integers in the files are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ol {

// ---------------------------------------------------------------- text fields

using Field16 = std::array<uint8_t, 16>;

// The text of a fixed-width field: its bytes up to the first NUL or the field's end.
std::string FieldText(std::span<const uint8_t> field);
inline std::string FieldText(const Field16& f) { return FieldText(std::span<const uint8_t>(f)); }

// A 16-byte field holding text, NUL-padded; text longer than 16 bytes is cut at 16.
Field16 MakeField16(std::string_view text);

// The 16 bytes at offset of a buffer; bytes past the buffer's end read as 0.
Field16 Field16At(std::span<const uint8_t> bytes, size_t offset);

// Writes a 16-byte field at offset; false (nothing written) when it does not fit.
bool PutField16(std::span<uint8_t> bytes, size_t offset, const Field16& field);

// ---------------------------------------------------------------- constants

inline constexpr std::string_view kModuleTagPrefix = "NOVA-VEX32-";       // 11 bytes
inline constexpr std::string_view kDriverTag = "NOVA-VEX32-DRV";          // 14 bytes
inline constexpr std::string_view kOsPackageMark = "NOVA-VEX32-CTRL";     // 15 bytes, file offset 8
inline constexpr std::string_view kOsModuleName = "OSDOWNLOAD";
inline constexpr std::string_view kOsTagText = "NOVA-VEX32-CTRL ";        // 16 bytes, no NUL
inline constexpr std::string_view kSystemClass = "System";
inline constexpr std::string_view kSupervisorClass = "Supervisor";
inline constexpr std::string_view kApiEditionMagic = "NOVA-API-EDITION";  // 16 bytes, no NUL

inline constexpr size_t kModuleHeaderSize = 256;
inline constexpr size_t kFileListRecordSize = 80;
inline constexpr size_t kFrameDataSize = 1024;
inline constexpr size_t kSpaceUnit = 512;

// Size limits for EEPROM images; files over them are refused before any port opens.
inline constexpr uint64_t kMaxEepromImageSize = 8192;
inline constexpr uint64_t kMaxConfirmFileSize = 64 * 1024;

// ---------------------------------------------------------------- module header

// Offsets of the program module header fields.
namespace header {
inline constexpr size_t kTag = 0;
inline constexpr size_t kModuleName = 16;
inline constexpr size_t kTypeName = 32;
inline constexpr size_t kVersion = 48;
inline constexpr size_t kCreationTime = 80;
inline constexpr size_t kAttributeWord = 124;
inline constexpr size_t kImportantDataSize = 132;
inline constexpr size_t kImageSize = 164;
inline constexpr size_t kModuleClass = 176;
}  // namespace header

// The first 256 bytes of a program module file. Built from fewer bytes, the missing
// ones are zero.
class ModuleHeader {
 public:
  ModuleHeader() { bytes_.fill(0); }
  explicit ModuleHeader(std::span<const uint8_t> first256);

  const std::array<uint8_t, kModuleHeaderSize>& bytes() const { return bytes_; }

  Field16 tag() const { return Field16At(bytes_, header::kTag); }
  Field16 moduleName() const { return Field16At(bytes_, header::kModuleName); }
  Field16 typeName() const { return Field16At(bytes_, header::kTypeName); }
  Field16 version() const { return Field16At(bytes_, header::kVersion); }
  Field16 creationTime() const { return Field16At(bytes_, header::kCreationTime); }
  Field16 moduleClass() const { return Field16At(bytes_, header::kModuleClass); }
  uint32_t attributeWord() const;
  uint32_t importantDataSize() const;
  uint32_t imageSize() const;

  // The three-character kind after "NOVA-VEX32-" (tag bytes 11-13).
  std::string kind() const;
  bool IsDriver() const;  // tag bytes 0-13 are "NOVA-VEX32-DRV"

 private:
  std::array<uint8_t, kModuleHeaderSize> bytes_;
};

// True when a 16-byte tag begins with "NOVA-VEX32-DRV".
bool IsDriverTag(const Field16& tag);

// Class completion: an empty class (first byte NUL) or an unset one (first 10 bytes
// 0xFF) becomes "System" for a tag whose bytes 11-13 are "DRV" and "Supervisor" for
// any other; the result is NUL-padded. A class that is set is returned unchanged.
Field16 CompletedClass(const Field16& tag, const Field16& moduleClass);

// Applies class completion to a module image in place (header at its start), so that
// the terminal receives the completed class. Returns false and leaves the image alone
// when it is too short to hold the class field (under 192 bytes).
bool CompleteModuleClass(std::span<uint8_t> image);

// ---------------------------------------------------------------- file list record

// What the download page keeps for each accepted file (80 bytes in this order).
struct FileListRecord {
  Field16 moduleName{};
  Field16 typeName{};
  Field16 version{};
  Field16 creationTime{};
  Field16 moduleClass{};

  std::array<uint8_t, kFileListRecordSize> ToBytes() const;
  static FileListRecord FromBytes(std::span<const uint8_t> bytes);  // missing bytes are zero

  bool IsOsPackage() const { return FieldText(moduleName) == kOsModuleName; }
  bool operator==(const FileListRecord&) const = default;
};

// Two records describe the same module when module name, type name and module class
// are equal byte for byte (all 16 bytes of each).
bool SameModule(const FileListRecord& a, const FileListRecord& b);

// The record of a program module: the header's fields, class as stored in the file.
FileListRecord ModuleFileListRecord(const ModuleHeader& h);

// ---------------------------------------------------------------- OS package

// The operating-system package: the whole file is the image.
namespace ospackage {
inline constexpr size_t kMark = 8;      // 15 bytes "NOVA-VEX32-CTRL"
inline constexpr size_t kVersion = 24;  // 16 bytes
inline constexpr size_t kCreationTime = 40;
}  // namespace ospackage

Field16 OsPackageVersion(std::span<const uint8_t> first256);
Field16 OsPackageCreationTime(std::span<const uint8_t> first256);

// The fixed fields that an OS package gets when it is listed and sent.
Field16 OsModuleTag();  // "NOVA-VEX32-CTRL " (16 bytes, no NUL)
FileListRecord OsPackageFileListRecord(std::span<const uint8_t> first256);

// ---------------------------------------------------------------- classification

enum class FileKind {
  EepromImage,     // ".C02"/".C64": shown in the confirm dialog and sent at once
  ProgramModule,   // accepted, record filled
  OsPackage,       // accepted, record filled
  Refused,         // parameter, unknown, extension mismatch, unsupported OS version
  BadProgramFile,  // program module whose file is shorter than its imageSize, or whose
                   // imageSize is below 256 (the image must hold its own header)
};

enum class RefusalReason {
  None,
  ParameterFile,
  UnknownFile,
  ExtensionMismatch,
  UnsupportedOsVersion,
  ShorterThanImage,        // file length below imageSize
  ImageSmallerThanHeader,  // imageSize below 256
};

enum class MessageIcon { None, Exclamation, Error };

// A refusal as the page shows it: message box text, caption and icon (UTF-8).
struct FileRefusal {
  std::string text;
  std::string caption;
  MessageIcon icon = MessageIcon::None;
};

struct Classification {
  FileKind kind = FileKind::Refused;
  RefusalReason reason = RefusalReason::None;
  FileListRecord record;  // for ProgramModule and OsPackage
  FileRefusal refusal;    // for Refused and BadProgramFile
  bool Accepted() const { return kind == FileKind::ProgramModule || kind == FileKind::OsPackage; }
};

// Recognises an opened file from its path (the extension compare uses the path's last
// characters, ignoring ASCII case), its first up to 256 bytes (missing bytes count as
// zero) and its length in bytes.
Classification ClassifyFile(std::string_view path, std::span<const uint8_t> first256, uint64_t fileLength);

// Reads a file's first up to 256 bytes and its length and classifies it, as files are
// classified when the operator adds them. False when the path is not a regular file that
// can be opened and read (ReadFileFailedText is the message for that).
bool ClassifyPath(const std::string& path, Classification& out);

// "读取" + path + "文件失败!": a file that cannot be opened or read.
std::string ReadFileFailedText(const std::string& path);

// ---------------------------------------------------------------- reading files
//
// Files are opened only when they are regular files, and never in a way that can block:
// a named pipe opened plainly waits for a writer for ever, and opening a device may act
// on it. The path is looked at first, then opened non-blocking and looked at again (it
// may have been swapped meanwhile). Every read is bounded and every failure, including
// a failed allocation, is a text: nothing here throws.

// Why a path cannot be read as a regular file (a short English reason such as
// "not a regular file (named pipe)"), or "" when it is a regular file that opens.
std::string RegularFileProblem(const std::string& path);

// Reads a whole regular file of at most maxBytes bytes. A larger file is refused before
// anything is read; so is a file that shrinks or grows while it is read.
bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out, std::string& why);

// Requirement lists longer than this are refused as damaged (a module list holds at
// most 78 modules, so no real trailer comes near it).
inline constexpr uint32_t kMaxApiRequirements = 1024;

// A listed module file as it is read for sending.
struct ModuleFileContent {
  uint64_t imageSize = 0;          // program module: the header's imageSize; OS package: the file's length
  std::array<uint8_t, kModuleHeaderSize> header{};  // the first bytes of the file (missing ones zero)
  std::vector<uint8_t> image;      // the image, read only when it is at most maxImageBytes long
  bool imageRead = false;
  std::vector<uint8_t> trailer;    // program module: the API-edition trailer's bytes (bounded)
};

// Reads a listed program module (osPackage false) or OS package (true) again for
// sending. The image is read only when it is no longer than maxImageBytes: a larger one
// can never be sent, and the caller's limit checks refuse it from imageSize alone. The
// file may have changed since it was listed: an OS package must still carry its mark, a
// module its tag prefix, its header and its image; its trailer is read up to the complete entries that are present, and a
// trailer claiming more than kMaxApiRequirements entries is refused.
bool ReadModuleFile(const std::string& path, bool osPackage, uint64_t maxImageBytes, ModuleFileContent& out,
                    std::string& why);

// An EEPROM image for sending: a regular file of 1 to 8192 bytes, read whole. The
// refusal texts are those of CheckEepromFileSize, EmptyEepromImageText for an empty
// file and ReadFileFailedText for a file that cannot be read.
bool ReadEepromImageFile(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// "EEPROM映像文件为空，不支持该文件下载！\r\n" + path: there is nothing to write.
std::string EmptyEepromImageText(const std::string& path);

// True when the path ends in ".C02" or ".C64", ignoring case.
bool IsEepromImagePath(std::string_view path);

// EEPROM images over 8192 bytes, and files for the confirm dialog over 64 KiB, are
// refused (caption "错误", error icon, text naming the limit and the path). Returns
// nothing when the length is within the limits.
std::optional<FileRefusal> CheckEepromFileSize(std::string_view path, uint64_t fileLength);

// ---------------------------------------------------------------- API-edition trailer

struct ApiRequirement {
  Field16 name{};
  Field16 minVersion{};
  bool operator==(const ApiRequirement&) const = default;
};

// Parses the bytes after a module's image. Nothing for a wrong magic, a count of 0 or
// fewer than 20 bytes. A count larger than the entries really present takes only the
// complete 32-byte entries that are there (a cut last entry is dropped).
std::vector<ApiRequirement> ParseApiEditionTrailer(std::span<const uint8_t> bytes);

// One requirement per module name (16-byte compare): a new name is appended; a known
// name is replaced (removed, then appended at the end) only when the new minimum
// version is greater in a byte-wise compare of all 16 bytes.
void MergeRequirement(std::vector<ApiRequirement>& list, const ApiRequirement& req);

// ---------------------------------------------------------------- base system package

struct BaseSystemEntry {
  Field16 tag{};
  Field16 moduleName{};
  Field16 typeName{};
  Field16 version{};
  uint32_t imageSize = 0;
  uint32_t imageOffset = 0;

  bool IsOsImage() const { return FieldText(moduleName) == kOsModuleName; }
  bool IsDriver() const { return IsDriverTag(tag); }
};

// Directories with more entries than this are refused as damaged.
inline constexpr uint32_t kMaxBaseSystemEntries = 1024;

struct BaseSystemPackage {
  std::string path;  // empty when parsed from memory
  uint64_t fileLength = 0;
  std::vector<BaseSystemEntry> entries;
};

// Reads the header and directory of the package file. Every directory entry and every
// image must lie inside the file; an absurd entry count, a directory or an image
// outside the file, or a read error gives false with a description in error.
bool ReadBaseSystemPackage(const std::string& path, BaseSystemPackage& out, std::string& error);

// The same checks on a package held in memory.
bool ParseBaseSystemPackage(std::span<const uint8_t> bytes, BaseSystemPackage& out, std::string& error);

// The bytes of one image of a package read with ReadBaseSystemPackage. The file's
// length is checked again (it may have changed since the directory was read).
bool ReadBaseSystemImage(const BaseSystemPackage& pkg, const BaseSystemEntry& entry,
                         std::vector<uint8_t>& image, std::string& error);

// The bytes of one image of a package held in memory.
bool BaseSystemImageBytes(std::span<const uint8_t> bytes, const BaseSystemEntry& entry,
                          std::vector<uint8_t>& image, std::string& error);

// A base system package image prepared as a module for recovery mode.
struct BaseSystemModule {
  Field16 tag{};
  Field16 moduleName{};
  Field16 typeName{};
  Field16 version{};
  Field16 moduleClass{};            // "System"
  uint32_t importantDataSize = 0;   // from the image header; 0 for the OS image
  std::vector<uint8_t> image;       // header class overwritten except for the OS image
};

// Takes the fields from the directory entry; for every image but "OSDOWNLOAD" writes
// "System" (NUL-padded) into the header's class field and reads the important-data
// size from the header. False when such an image is too short to hold its header
// fields (under 192 bytes).
bool BaseSystemModuleImage(const BaseSystemEntry& entry, std::vector<uint8_t> image, BaseSystemModule& out,
                           std::string& error);

// ---------------------------------------------------------------- sums, counts, versions

// CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, no reflection, no final XOR); empty: 0xFFFF.
uint16_t ModuleCrc16(std::span<const uint8_t> image);

// Number of 1024-byte frames for an image (the last one may be shorter). Returned
// wide: an image over 64 MiB needs more frames than the link's 16-bit frame numbers
// can count, which the caller must refuse rather than truncate.
uint32_t FrameCount(uint64_t imageSize);

// Bytes of system space a module of the given size occupies: (s + 511) & ~511.
uint64_t RoundUp512(uint64_t size);

// Compares an installed and an offered version (16-byte fields): 1 when the offered one
// counts as newer or different, -1 when older, 0 when the same. Characters 0-1, 3-4 and
// 6-7 are compared as unsigned bytes, then the rest or the lengths decide. A character
// past a string's text (after trailing blanks are removed) counts as NUL, so strings
// shorter than 8 characters compare deterministically and equal texts always give 0.
int CompareVersions(const Field16& installed, const Field16& offered);

// True when characters 6-7 of current are at least those of required (unsigned bytes);
// the rest of the strings is ignored. Current's text ends at 15 bytes at most; a
// character past a string's text counts as NUL.
bool VersionAtLeast(const Field16& current, const Field16& required);

// ---------------------------------------------------------------- EEPROM image

namespace eeprom {
inline constexpr size_t kModuleName = 128;  // 22 bytes
inline constexpr size_t kDriverIndex = 152;  // 2 bytes
inline constexpr size_t kDescription = 154;  // 36 bytes
inline constexpr size_t kTypeName = 190;     // 32 bytes
inline constexpr size_t kHardwareVersion = 222;  // 10 bytes
}  // namespace eeprom

// The description block of an EEPROM image, each field up to its first NUL (bytes).
struct EepromInfo {
  std::string moduleName;
  std::string driverIndex;
  std::string description;
  std::string typeName;
  std::string hardwareVersion;
};

// Reads the block from the file's bytes. Bytes past the end of the file read as 0xFF,
// as in the confirm dialog's 0xFF-filled buffer.
EepromInfo ReadEepromInfo(std::span<const uint8_t> fileBytes);

// "0x%08X" of the low 32 bits of the sum of the file's bytes over its length rounded
// up to a multiple of 128, the missing bytes counted as 0xFF. Empty file: "0x00000000".
std::string EepromChecksumText(std::span<const uint8_t> fileBytes);

}  // namespace ol
