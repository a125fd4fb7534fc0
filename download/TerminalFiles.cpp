/*
 * Reads and checks the files that can be sent to a terminal: program modules, OS packages, EEPROM
 * images and base system packages. Every file is opened through RegularFile, which refuses
 * anything but a regular file, fixes the length when the file is opened and reads at explicit
 * offsets. A file that shrinks while it is read is therefore reported instead of being read short.
 * ClassifyFile decides from a path and the header bytes what a listed file is, and ReadModuleFile
 * checks this again when the file is downloaded. The Source template lets ParseDirectory and
 * ReadImage serve both the on-disk and the in-memory base system package. The remaining functions
 * build the 16-byte text fields and file list records, the CRC, frame counts, version comparisons
 * and EEPROM summaries.
 */
#include "download/TerminalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "download/Bytes.h"

namespace ol {

namespace {

// True when the buffer holds exactly the bytes of text at offset (missing bytes are
// zero, so a short buffer matches only text that is NUL there, which ours never is).
bool BytesEqual(std::span<const uint8_t> b, size_t offset, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (ByteAt(b, offset + i) != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

uint8_t AsciiLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

// Only ASCII letters are compared without regard to case; any other byte, such as one from a GBK
// path, must match exactly.
bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (AsciiLower(static_cast<uint8_t>(tail[i])) != AsciiLower(static_cast<uint8_t>(suffix[i]))) return false;
  }
  return true;
}

// Length of a field's text: up to the first NUL, at most maxLen.
size_t TextLength(const Field16& f, size_t maxLen) {
  size_t n = 0;
  while (n < maxLen && n < f.size() && f[n] != 0) ++n;
  return n;
}

// Character i of a text of length len; past the text it counts as NUL.
uint8_t CharAt(const Field16& f, size_t len, size_t i) { return i < len ? f[i] : 0; }

// Compares characters i and i+1 of two texts as unsigned bytes (as a two-byte string).
int ComparePair(const Field16& a, size_t alen, const Field16& b, size_t blen, size_t i) {
  // Example: comparing "01-06-03" with "01-06-0" at i=6, the second text's character 7 lies past
  // its length of 7 and so counts as NUL. Since '3' is greater than NUL, the result is 1.
  for (size_t k = i; k < i + 2; ++k) {
    const uint8_t x = CharAt(a, alen, k);
    const uint8_t y = CharAt(b, blen, k);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

FileRefusal NotSupported(std::string_view path) {
  return {"文件路径名:" + std::string(path), "暂不支持该文件下装!", MessageIcon::Exclamation};
}

// --- byte sources for the base system package: a file or a buffer in memory.

class MemorySource {
 public:
  explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
  uint64_t Length() const { return b_.size(); }
  bool ReadAt(uint64_t off, std::span<uint8_t> dst, std::string& error) const {
    // Written so that off + dst.size() is never computed, because that sum could wrap. An offset
    // equal to the length is allowed when dst is empty.
    if (off > b_.size() || dst.size() > b_.size() - off) {
      error = "读取底层系统包失败: 读取超出文件范围";
      return false;
    }
    if (!dst.empty()) std::memcpy(dst.data(), b_.data() + off, dst.size());
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

// --- regular files, opened without blocking and read with explicit bounds.

const char* FileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A regular file open for reading. The path is looked at before it is opened (so that
// a FIFO or a device is never opened at all) and the descriptor after (the path may
// have been swapped in between); O_NONBLOCK keeps even that second case from blocking.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool Open(const std::string& path, std::string& why) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) {
      why = std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = FileTypeName(st.st_mode);
      return false;
    }
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC
    // closes the descriptor across exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = S_ISREG(st.st_mode) ? std::strerror(errno) : FileTypeName(st.st_mode);
      ::close(fd);
      return false;
    }
    fd_ = fd;
    // The length is fixed here. Later bounds checks and short-read detection measure against it,
    // not against the file's size at read time.
    length_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t Length() const { return length_; }

  // Reads up to dst.size() bytes at off; the count read (short only at the file's
  // current end), or -1 with the reason.
  int64_t ReadSome(uint64_t off, std::span<uint8_t> dst, std::string& why) const {
    size_t done = 0;
    while (done < dst.size()) {
      // pread takes the offset explicitly and moves no shared file position, so no seek is needed
      // between reads.
      const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(off + done));
      // A read interrupted by a signal is retried instead of being reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        return -1;
      }
      // Zero means end of file. The loop stops, and the caller sees the end in a count smaller
      // than dst.size().
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }
  // Exactly dst.size() bytes at off; a file that ends early was cut since it was measured.
  bool ReadExact(uint64_t off, std::span<uint8_t> dst, std::string& why) const {
    const int64_t n = ReadSome(off, dst, why);
    if (n < 0) return false;
    if (static_cast<uint64_t>(n) != dst.size()) {
      why = "the file became shorter while it was read";
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
};

// A vector of n bytes, or false when the memory cannot be had.
bool Allocate(std::vector<uint8_t>& v, uint64_t n, std::string& why) {
  try {
    // Testing max_size first also keeps the size_t cast below from truncating n. Failures from
    // assign are caught as std::exception, and v is left empty.
    if (n > v.max_size()) throw std::bad_alloc();
    v.assign(static_cast<size_t>(n), 0);
    return true;
  } catch (const std::exception&) {
    v.clear();
    why = "not enough memory for " + std::to_string(n) + " bytes";
    return false;
  }
}

class FileSource {
 public:
  explicit FileSource(const std::string& path) : path_(path) {}

  // Opens and measures the file; false with a description otherwise.
  bool Check(std::string& error) {
    std::string why;
    if (!file_.Open(path_, why)) {
      error = "无法打开底层系统包 " + path_ + ": " + why;
      return false;
    }
    return true;
  }
  uint64_t Length() const { return file_.Length(); }
  bool ReadAt(uint64_t off, std::span<uint8_t> dst, std::string& error) const {
    if (off > Length() || dst.size() > Length() - off) {
      error = "读取底层系统包失败: 读取超出文件范围";
      return false;
    }
    std::string why;
    if (!file_.ReadExact(off, dst, why)) {
      error = "读取底层系统包失败: " + path_ + ": " + why;
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  RegularFile file_;
};

// The package header is 64 bytes: a little-endian entry count at 48 and a directory offset at 52.
// Each directory entry is 80 bytes.
constexpr size_t kPackageHeaderSize = 64;
constexpr size_t kEntryCountOffset = 48;
constexpr size_t kDirectoryOffsetOffset = 52;
constexpr size_t kDirectoryEntrySize = 80;

template <class Source>
bool ParseDirectory(const Source& src, BaseSystemPackage& out, std::string& error) {
  out.fileLength = src.Length();
  out.entries.clear();
  // The header fields read are at 48-55; the reserved bytes 56-63 are not needed, so
  // only the part that is read must be present.
  std::array<uint8_t, kPackageHeaderSize> head{};
  const size_t headLen = static_cast<size_t>(std::min<uint64_t>(src.Length(), kPackageHeaderSize));
  // headLen must reach byte 55, the last byte of the directory offset. A 55-byte file fails here
  // and a 56-byte file passes.
  if (headLen < kDirectoryOffsetOffset + 4) {
    error = "底层系统包太短, 没有目录信息";
    return false;
  }
  if (!src.ReadAt(0, std::span<uint8_t>(head.data(), headLen), error)) return false;
  const uint32_t count = GetLe32(head, kEntryCountOffset);
  const uint32_t dirOffset = GetLe32(head, kDirectoryOffsetOffset);
  // The count is capped before the multiplication, which keeps dirBytes bounded. For example, a
  // count of 3 gives 240 directory bytes.
  if (count > kMaxBaseSystemEntries) {
    error = "底层系统包目录项数异常: " + std::to_string(count);
    return false;
  }
  const uint64_t dirBytes = uint64_t{count} * kDirectoryEntrySize;
  // This uses the same non-wrapping bound as the sources: the offset is tested alone first, then
  // the room left after it.
  if (uint64_t{dirOffset} > src.Length() || dirBytes > src.Length() - dirOffset) {
    error = "底层系统包目录超出文件范围";
    return false;
  }
  std::vector<uint8_t> dir;
  std::string why;
  if (!Allocate(dir, dirBytes, why)) {
    error = "读取底层系统包失败: " + why;
    return false;
  }
  if (!src.ReadAt(dirOffset, dir, error)) return false;
  out.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Entry layout: tag at 0, module name at 16, type name at 32 and version at 48 (16 bytes
    // each), then the image size at 64 and the image offset at 68.
    const std::span<const uint8_t> e(dir.data() + size_t{i} * kDirectoryEntrySize, kDirectoryEntrySize);
    BaseSystemEntry entry;
    entry.tag = Field16At(e, 0);
    entry.moduleName = Field16At(e, 16);
    entry.typeName = Field16At(e, 32);
    entry.version = Field16At(e, 48);
    entry.imageSize = GetLe32(e, 64);
    entry.imageOffset = GetLe32(e, 68);
    // One entry whose image lies outside the file discards the whole directory, so out.entries is
    // empty after any failure.
    if (uint64_t{entry.imageOffset} > src.Length() || entry.imageSize > src.Length() - entry.imageOffset) {
      error = "底层系统包第" + std::to_string(i + 1) + "个模块(" + FieldText(entry.moduleName) + ")超出文件范围";
      out.entries.clear();
      return false;
    }
    out.entries.push_back(entry);
  }
  return true;
}

template <class Source>
bool ReadImage(const Source& src, const BaseSystemEntry& entry, std::vector<uint8_t>& image, std::string& error) {
  image.clear();
  // The bounds are checked against the source as it is now. ReadBaseSystemImage reopens the file
  // by path, so the entry was parsed from an earlier read.
  if (uint64_t{entry.imageOffset} > src.Length() || entry.imageSize > src.Length() - entry.imageOffset) {
    error = "底层系统包模块(" + FieldText(entry.moduleName) + ")超出文件范围";
    return false;
  }
  std::string why;
  if (!Allocate(image, entry.imageSize, why)) {
    error = "读取底层系统包失败: " + why;
    return false;
  }
  if (!src.ReadAt(entry.imageOffset, image, error)) {
    image.clear();
    return false;
  }
  return true;
}

// Builds a table for a most-significant-bit-first CRC with polynomial 0x1021. Entry i is the
// register after the byte i has been shifted through eight steps.
std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    t[i] = c;
  }
  return t;
}

}  // namespace

// ---------------------------------------------------------------- text fields

std::string FieldText(std::span<const uint8_t> field) {
  // A field with no NUL yields all of its bytes, so a full 16-byte field gives 16 characters.
  size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

Field16 MakeField16(std::string_view text) {
  Field16 f{};
  // Text longer than the field is cut to 16 bytes with no terminating NUL. Shorter text is padded
  // with zeros.
  if (!text.empty()) std::memcpy(f.data(), text.data(), std::min(text.size(), f.size()));
  return f;
}

Field16 Field16At(std::span<const uint8_t> bytes, size_t offset) {
  Field16 f{};
  // The SIZE_MAX test keeps offset + i from wrapping; an offset that would wrap gives zero.
  for (size_t i = 0; i < f.size(); ++i) f[i] = offset <= SIZE_MAX - i ? ByteAt(bytes, offset + i) : 0;
  return f;
}

bool PutField16(std::span<uint8_t> bytes, size_t offset, const Field16& field) {
  // Nothing is written unless all 16 bytes fit.
  if (!Fits(bytes.size(), offset, field.size())) return false;
  std::memcpy(bytes.data() + offset, field.data(), field.size());
  return true;
}

// ---------------------------------------------------------------- module header

ModuleHeader::ModuleHeader(std::span<const uint8_t> first256) {
  // The buffer is zero-filled first, so a short first256 leaves the rest of the header zero, which
  // ClassifyFile relies on.
  bytes_.fill(0);
  if (!first256.empty()) std::memcpy(bytes_.data(), first256.data(), std::min(first256.size(), bytes_.size()));
}

uint32_t ModuleHeader::attributeWord() const { return GetLe32(bytes_, header::kAttributeWord); }
uint32_t ModuleHeader::importantDataSize() const { return GetLe32(bytes_, header::kImportantDataSize); }
uint32_t ModuleHeader::imageSize() const { return GetLe32(bytes_, header::kImageSize); }

std::string ModuleHeader::kind() const {
  // Tag characters 11 to 13 hold the module kind. ClassifyFile matches the same bytes against the
  // file extension.
  return std::string(reinterpret_cast<const char*>(bytes_.data()) + 11, 3);
}

bool ModuleHeader::IsDriver() const { return IsDriverTag(tag()); }

bool IsDriverTag(const Field16& tag) { return BytesEqual(tag, 0, kDriverTag); }

Field16 CompletedClass(const Field16& tag, const Field16& moduleClass) {
  // A class is filled in when its first byte is NUL or its first ten bytes are all 0xFF. A tag
  // with "DRV" at 11 gets the system class, and any other tag gets the supervisor class.
  const bool empty = moduleClass[0] == 0;
  const bool unset = std::all_of(moduleClass.begin(), moduleClass.begin() + 10, [](uint8_t b) { return b == 0xFF; });
  if (!empty && !unset) return moduleClass;
  return MakeField16(BytesEqual(tag, 11, "DRV") ? kSystemClass : kSupervisorClass);
}

bool CompleteModuleClass(std::span<uint8_t> image) {
  // An image too short to hold the class field is left unchanged, and false is returned.
  if (!Fits(image.size(), header::kModuleClass, 16)) return false;
  const Field16 cls = CompletedClass(Field16At(image, header::kTag), Field16At(image, header::kModuleClass));
  return PutField16(image, header::kModuleClass, cls);
}

// ---------------------------------------------------------------- file list record

std::array<uint8_t, kFileListRecordSize> FileListRecord::ToBytes() const {
  std::array<uint8_t, kFileListRecordSize> b{};
  PutField16(b, 0, moduleName);
  PutField16(b, 16, typeName);
  PutField16(b, 32, version);
  PutField16(b, 48, creationTime);
  PutField16(b, 64, moduleClass);
  return b;
}

FileListRecord FileListRecord::FromBytes(std::span<const uint8_t> bytes) {
  return {Field16At(bytes, 0), Field16At(bytes, 16), Field16At(bytes, 32), Field16At(bytes, 48),
          Field16At(bytes, 64)};
}

bool SameModule(const FileListRecord& a, const FileListRecord& b) {
  // Version and creation time are not compared, so a different build of the same module counts as
  // the same module.
  return a.moduleName == b.moduleName && a.typeName == b.typeName && a.moduleClass == b.moduleClass;
}

FileListRecord ModuleFileListRecord(const ModuleHeader& h) {
  return {h.moduleName(), h.typeName(), h.version(), h.creationTime(), h.moduleClass()};
}

// ---------------------------------------------------------------- OS package

Field16 OsPackageVersion(std::span<const uint8_t> first256) { return Field16At(first256, ospackage::kVersion); }

Field16 OsPackageCreationTime(std::span<const uint8_t> first256) {
  return Field16At(first256, ospackage::kCreationTime);
}

Field16 OsModuleTag() { return MakeField16(kOsTagText); }

FileListRecord OsPackageFileListRecord(std::span<const uint8_t> first256) {
  // The name, type and class are fixed, so SameModule treats any two OS packages as the same
  // module.
  return {MakeField16(kOsModuleName), Field16{}, OsPackageVersion(first256), OsPackageCreationTime(first256),
          MakeField16(kSystemClass)};
}

// ---------------------------------------------------------------- classification

bool IsEepromImagePath(std::string_view path) {
  // The extension alone decides, without regard to case: "img.c64" matches and "img.c640" does
  // not.
  return EndsWithIgnoringCase(path, ".C02") || EndsWithIgnoringCase(path, ".C64");
}

bool ClassifyPath(const std::string& path, Classification& out) {
  RegularFile file;
  std::string why;
  if (!file.Open(path, why)) return false;
  std::array<uint8_t, kModuleHeaderSize> first{};
  const int64_t got = file.ReadSome(0, first, why);
  if (got < 0) return false;
  // A short file passes only the bytes it has, and ClassifyFile treats the rest as zero. False
  // here means only that the file could not be opened or read.
  out = ClassifyFile(path, std::span<const uint8_t>(first.data(), static_cast<size_t>(got)), file.Length());
  return true;
}

std::string ReadFileFailedText(const std::string& path) { return "读取" + path + "文件失败!"; }

std::string EmptyEepromImageText(const std::string& path) {
  return "EEPROM映像文件为空，不支持该文件下载！\r\n" + path;
}

std::string RegularFileProblem(const std::string& path) {
  RegularFile file;
  std::string why;
  // An empty string means the path opens as a regular file.
  return file.Open(path, why) ? std::string() : why;
}

bool ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out, std::string& why) {
  out.clear();
  RegularFile file;
  if (!file.Open(path, why)) return false;
  // The file is refused before anything is allocated, so maxBytes bounds the memory used.
  if (file.Length() > maxBytes) {
    why = "larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  if (!Allocate(out, file.Length(), why)) return false;
  // One byte more than measured tells a file that grew meanwhile from one that did not.
  uint8_t extra = 0;
  // When ReadSome finds one extra byte, why is still empty, and the growth message is used. A read
  // error has already filled why.
  if (!file.ReadExact(0, out, why) || file.ReadSome(file.Length(), std::span<uint8_t>(&extra, 1), why) != 0) {
    if (why.empty()) why = "the file grew while it was read";
    out.clear();
    return false;
  }
  return true;
}

bool ReadModuleFile(const std::string& path, bool osPackage, uint64_t maxImageBytes, ModuleFileContent& out,
                    std::string& why) {
  out = ModuleFileContent{};
  RegularFile file;
  if (!file.Open(path, why)) return false;
  const uint64_t length = file.Length();
  // out.header is filled only as far as the file goes; got records how far.
  const int64_t got = file.ReadSome(0, out.header, why);
  if (got < 0) return false;

  // The file was recognised when it was listed; one that no longer is what it was (cut to
  // nothing, overwritten) must not reach the terminal as an empty or foreign image.
  const std::span<const uint8_t> head(out.header.data(), static_cast<size_t>(got));
  if (osPackage) {
    if (!BytesEqual(head, ospackage::kMark, kOsPackageMark)) {
      why = "no longer an OS package";
      return false;
    }
    // An OS package is sent whole, so its image is the entire file.
    out.imageSize = length;
  } else {
    if (static_cast<uint64_t>(got) < kModuleHeaderSize) {
      why = "shorter than a module header";
      return false;
    }
    if (!BytesEqual(head, header::kTag, kModuleTagPrefix)) {
      why = "no longer a program module";
      return false;
    }
    // Example: for a 5000-byte file, a header claiming 4096 leaves a 904-byte trailer to be read
    // below, and a claim of 6000 is refused.
    out.imageSize = GetLe32(out.header, header::kImageSize);
    if (out.imageSize < kModuleHeaderSize || out.imageSize > length) {
      why = "the module's image size does not fit the file";
      return false;
    }
  }

  // An image larger than maxImageBytes is not read; out.image stays empty and imageRead stays
  // false.
  if (out.imageSize <= maxImageBytes) {
    if (!Allocate(out.image, out.imageSize, why) || !file.ReadExact(0, out.image, why)) return false;
    out.imageRead = true;
  }

  // The trailer: its head first, then only the entries it claims that are present.
  if (!osPackage && length > out.imageSize) {
    const uint64_t present = length - out.imageSize;
    std::array<uint8_t, 32> head{};
    // A trailer shorter than 32 bytes, or one without the magic, is kept as it is and is not
    // parsed.
    const size_t headLen = static_cast<size_t>(std::min<uint64_t>(present, head.size()));
    if (!file.ReadExact(out.imageSize, std::span<uint8_t>(head.data(), headLen), why)) return false;
    uint64_t want = headLen;
    if (headLen == head.size() && std::memcmp(head.data(), kApiEditionMagic.data(), kApiEditionMagic.size()) == 0) {
      const uint32_t count = GetLe32(head, 16);
      if (count > kMaxApiRequirements) {
        why = "the API-edition trailer claims " + std::to_string(count) + " requirements";
        return false;
      }
      // Example: with 132 trailer bytes present and a count of 5, (132 - 32) / 32 = 3 entries fit.
      // want is then 32 + 96 = 128, and the last 4 bytes are not read.
      want = head.size() + std::min<uint64_t>(uint64_t{count}, (present - head.size()) / 32) * 32;
    }
    if (!Allocate(out.trailer, want, why) || !file.ReadExact(out.imageSize, out.trailer, why)) return false;
  }
  return true;
}

bool ReadEepromImageFile(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
  image.clear();
  RegularFile file;
  std::string why;
  // Every open or read failure gives the same read-failure text, and RegularFile's reason is
  // dropped.
  if (!file.Open(path, why)) {
    error = ReadFileFailedText(path);
    return false;
  }
  // The size is checked before the bytes are read: an oversized file is never loaded,
  // and an empty one has nothing to write.
  if (auto refusal = CheckEepromFileSize(path, file.Length())) {
    error = refusal->text;
    return false;
  }
  if (file.Length() == 0) {
    error = EmptyEepromImageText(path);
    return false;
  }
  if (!Allocate(image, file.Length(), why) || !file.ReadExact(0, image, why)) {
    image.clear();
    error = ReadFileFailedText(path);
    return false;
  }
  return true;
}

Classification ClassifyFile(std::string_view path, std::span<const uint8_t> first256, uint64_t fileLength) {
  Classification c;
  // The extension decides first. An EEPROM image's bytes are not inspected here, and it gets no
  // record or refusal.
  if (IsEepromImagePath(path)) {
    c.kind = FileKind::EepromImage;
    return c;
  }
  // Only the first 256 bytes are looked at; past the given bytes everything is zero.
  const ModuleHeader h(first256);
  const std::span<const uint8_t> b = h.bytes();

  if (BytesEqual(b, 0, kModuleTagPrefix)) {
    // Parameter files share the module tag prefix, so they are refused before the extension check.
    if (BytesEqual(b, 0, "NOVA-VEX32-PCT") || BytesEqual(b, 0, "NOVA-VEX32-PAR")) {
      c.reason = RefusalReason::ParameterFile;
      c.refusal = NotSupported(path);
      return c;
    }
    // The kind in the tag must be the file's extension (its last three characters).
    bool matches = path.size() >= 3;
    for (size_t i = 0; matches && i < 3; ++i) {
      // Example: a tag whose kind is "DRV" matches both "a.drv" and "A.DRV". A path shorter than
      // three characters never matches.
      matches = AsciiLower(b[11 + i]) == AsciiLower(static_cast<uint8_t>(path[path.size() - 3 + i]));
    }
    if (!matches) {
      c.reason = RefusalReason::ExtensionMismatch;
      c.refusal = NotSupported(path);
      return c;
    }
    // The image starts with its own header, so an imageSize below the header's size
    // is as broken as a file shorter than its image.
    if (fileLength < h.imageSize() || h.imageSize() < kModuleHeaderSize) {
      c.kind = FileKind::BadProgramFile;
      // When both conditions hold, ShorterThanImage is reported. DownloadFileList::Offer ends the
      // whole selection for any BadProgramFile.
      c.reason = fileLength < h.imageSize() ? RefusalReason::ShorterThanImage : RefusalReason::ImageSmallerThanHeader;
      c.refusal = {"错误的程序文件，不支持该文件下载！\r\n" + std::string(path), "错误", MessageIcon::Error};
      return c;
    }
    c.kind = FileKind::ProgramModule;
    c.record = ModuleFileListRecord(h);
    return c;
  }

  if (BytesEqual(b, ospackage::kMark, kOsPackageMark)) {
    // "01-05-02 SF25" is the one older version that is supported; otherwise the first
    // eight characters must be at least "01-06-03".
    const bool special = BytesEqual(b, ospackage::kVersion, "01-05-02 SF25");
    const std::string_view minimum = "01-06-03";
    // memcmp compares the first eight version bytes as unsigned bytes. For example, "01-10-00"
    // passes and "01-05-09" is refused.
    if (!special && std::memcmp(b.data() + ospackage::kVersion, minimum.data(), minimum.size()) < 0) {
      c.reason = RefusalReason::UnsupportedOsVersion;
      c.refusal = NotSupported(path);
      return c;
    }
    c.kind = FileKind::OsPackage;
    c.record = OsPackageFileListRecord(b);
    return c;
  }

  c.reason = RefusalReason::UnknownFile;
  c.refusal = NotSupported(path);
  return c;
}

std::optional<FileRefusal> CheckEepromFileSize(std::string_view path, uint64_t fileLength) {
  // When a length exceeds both limits, only the first message is returned.
  if (fileLength > kMaxConfirmFileSize) {
    return FileRefusal{"文件超过64K字节，不支持该文件下载！\r\n" + std::string(path), "错误", MessageIcon::Error};
  }
  if (fileLength > kMaxEepromImageSize) {
    return FileRefusal{"EEPROM映像文件超过8192字节，不支持该文件下载！\r\n" + std::string(path), "错误",
                       MessageIcon::Error};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- API-edition trailer

std::vector<ApiRequirement> ParseApiEditionTrailer(std::span<const uint8_t> bytes) {
  std::vector<ApiRequirement> out;
  // Fewer than 20 bytes cannot hold the count at 16. From 20 to 63 bytes the count is read, but no
  // entry fits.
  if (bytes.size() < 20 || !BytesEqual(bytes, 0, kApiEditionMagic)) return out;
  const uint32_t count = GetLe32(bytes, 16);
  const size_t present = bytes.size() >= 32 ? (bytes.size() - 32) / 32 : 0;
  const size_t n = std::min<size_t>(count, present);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = 32 + i * 32;
    // Each 32-byte entry holds a 16-byte name followed by a 16-byte minimum version.
    out.push_back({Field16At(bytes, at), Field16At(bytes, at + 16)});
  }
  return out;
}

// The list keeps one entry per name. A higher minimum version, compared bytewise over all 16
// bytes, replaces the old entry and moves it to the end; an equal or lower version is ignored.
void MergeRequirement(std::vector<ApiRequirement>& list, const ApiRequirement& req) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const ApiRequirement& r) { return r.name == req.name; });
  if (it == list.end()) {
    list.push_back(req);
    return;
  }
  if (std::memcmp(req.minVersion.data(), it->minVersion.data(), req.minVersion.size()) > 0) {
    list.erase(it);
    list.push_back(req);
  }
}

// ---------------------------------------------------------------- base system package

bool ReadBaseSystemPackage(const std::string& path, BaseSystemPackage& out, std::string& error) {
  out = BaseSystemPackage{};
  out.path = path;
  // Only the header and directory are read here. ReadBaseSystemImage reopens pkg.path later for
  // each image.
  FileSource src(path);
  if (!src.Check(error)) return false;
  return ParseDirectory(src, out, error);
}

bool ParseBaseSystemPackage(std::span<const uint8_t> bytes, BaseSystemPackage& out, std::string& error) {
  out = BaseSystemPackage{};
  return ParseDirectory(MemorySource(bytes), out, error);
}

bool ReadBaseSystemImage(const BaseSystemPackage& pkg, const BaseSystemEntry& entry, std::vector<uint8_t>& image,
                         std::string& error) {
  FileSource src(pkg.path);
  if (!src.Check(error)) return false;
  return ReadImage(src, entry, image, error);
}

bool BaseSystemImageBytes(std::span<const uint8_t> bytes, const BaseSystemEntry& entry, std::vector<uint8_t>& image,
                          std::string& error) {
  return ReadImage(MemorySource(bytes), entry, image, error);
}

bool BaseSystemModuleImage(const BaseSystemEntry& entry, std::vector<uint8_t> image, BaseSystemModule& out,
                           std::string& error) {
  out = BaseSystemModule{};
  out.tag = entry.tag;
  out.moduleName = entry.moduleName;
  out.typeName = entry.typeName;
  out.version = entry.version;
  // Every module from the package gets the system class. For a non-OS image the class is also
  // written into the image's header, which requires the header to be present.
  out.moduleClass = MakeField16(kSystemClass);
  if (!entry.IsOsImage()) {
    if (!PutField16(image, header::kModuleClass, out.moduleClass)) {
      error = "底层系统包模块(" + FieldText(entry.moduleName) + ")太短, 没有模块头";
      return false;
    }
    out.importantDataSize = GetLe32(image, header::kImportantDataSize);
  }
  out.image = std::move(image);
  return true;
}

// ---------------------------------------------------------------- sums, counts, versions

uint16_t ModuleCrc16(std::span<const uint8_t> image) {
  // The table is built once, on first use.
  static const std::array<uint16_t, 256> table = MakeCrcTable();
  uint16_t crc = 0xFFFF;
  // Example: an empty image returns the starting value 0xFFFF.
  for (const uint8_t b : image) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

uint32_t FrameCount(uint64_t imageSize) {
  // Ceiling division: a size one byte over a whole number of frames needs one more frame, and a
  // size of zero gives zero frames.
  return static_cast<uint32_t>(imageSize / kFrameDataSize + (imageSize % kFrameDataSize != 0 ? 1 : 0));
}

// Example with a unit of 512: 1 becomes 512, 512 stays 512, and 513 becomes 1024. The mask form
// works only for a power-of-two unit.
uint64_t RoundUp512(uint64_t size) { return (size + (kSpaceUnit - 1)) & ~uint64_t{kSpaceUnit - 1}; }

int CompareVersions(const Field16& installed, const Field16& offered) {
  // Trailing spaces are ignored when the lengths are taken.
  auto trimmedLength = [](const Field16& f) {
    size_t n = TextLength(f, 16);
    while (n > 0 && f[n - 1] == ' ') --n;
    return n;
  };
  const size_t ilen = trimmedLength(installed);
  const size_t olen = trimmedLength(offered);
  // The character pairs at 0, 3 and 6 (as in "01-06-03") are compared with offered first, so a
  // positive result means offered is higher.
  for (const size_t pos : {size_t{0}, size_t{3}, size_t{6}}) {
    const int r = ComparePair(offered, olen, installed, ilen, pos);
    if (r != 0) return r;
  }
  if (ilen == olen) {
    for (size_t i = 8; i < ilen; ++i) {
      if (installed[i] != offered[i]) return 1;
    }
    return 0;
  }
  // When the lengths differ, the result is -1 only if installed is exactly eight characters and
  // offered is longer: installed "01-06-03" against offered "01-06-03 A" gives -1. Every other
  // length difference gives 1.
  return (ilen == 8 && olen >= 9) ? -1 : 1;
}

bool VersionAtLeast(const Field16& current, const Field16& required) {
  // Only characters 6 and 7 are compared, and current's length is capped at 15.
  return ComparePair(current, TextLength(current, 15), required, TextLength(required, 16), 6) >= 0;
}

// ---------------------------------------------------------------- EEPROM image

EepromInfo ReadEepromInfo(std::span<const uint8_t> fileBytes) {
  // Bytes past the end of the file read as 0xFF, and only a NUL ends a field. A field that lies
  // wholly past the end therefore comes back as width copies of 0xFF.
  auto field = [&](size_t offset, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) {
      const uint8_t c = offset + i < fileBytes.size() ? fileBytes[offset + i] : 0xFF;
      if (c == 0) break;
      s.push_back(static_cast<char>(c));
    }
    return s;
  };
  return {field(eeprom::kModuleName, 22), field(eeprom::kDriverIndex, 2), field(eeprom::kDescription, 36),
          field(eeprom::kTypeName, 32), field(eeprom::kHardwareVersion, 10)};
}

std::string EepromChecksumText(std::span<const uint8_t> fileBytes) {
  // The sum treats the file as padded with 0xFF to a multiple of 128 bytes. A 200-byte file adds
  // 56 padding bytes, 56 * 255 = 14280, and an empty file gives 0x00000000. The 32-bit sum wraps
  // on overflow.
  const uint64_t rounded = (uint64_t{fileBytes.size()} + 127) / 128 * 128;
  uint32_t sum = 0;
  for (const uint8_t b : fileBytes) sum += b;
  sum += static_cast<uint32_t>((rounded - fileBytes.size()) * 0xFF);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", sum);
  return text;
}

}  // namespace ol
