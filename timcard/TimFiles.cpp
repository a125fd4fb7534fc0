/*
 * Locates the TIMCard folder and its INI, writes the INI from built-in bytes when it is missing or
 * empty, and reads up to 32 rows from it. Provides hex text conversion and whole-file reading and
 * writing. DataFilePath ties an FID to "<folder><FID>.bin"; the page's browse and import and the
 * get worker all use it. ConvertHexTextFile reads through ReadFileWhole and writes through
 * WriteFileWhole, whose temporary file is named after the process id. Failures carry errno text
 * through ErrnoResult.
 */
#include "timcard/TimFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/DataDir.h"
#include "platform/Gbk.h"
#include "platform/IniProfile.h"

namespace ol::tim {

namespace {

// "TimCard.ini" as the program ships it: GBK, CR LF line ends, ending in two empty lines.
const uint8_t kDefaultIni[] = {
    0x5B,0x46,0x49,0x44,0x54,0x4F,0x4E,0x41,0x4D,0x45,0x5D,0x0D,0x0A,0x4E,0x75,0x6D,
    0x20,0x3D,0x20,0x38,0x0D,0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x31,0x3D,0x45,0x46,
    0x31,0x36,0x0D,0x0A,0x4E,0x41,0x4D,0x45,0x2D,0x31,0x3D,0xD6,0xD5,0xB6,0xCB,0xB2,
    0xCE,0xCA,0xFD,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x32,
    0x3D,0x45,0x46,0x31,0x37,0x0D,0x0A,0x4E,0x41,0x4D,0x45,0x2D,0x32,0x3D,0x50,0x53,
    0x41,0x4D,0xBF,0xA8,0xB2,0xCE,0xCA,0xFD,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,0x0D,0x0A,
    0x46,0x49,0x44,0x2D,0x33,0x3D,0x45,0x46,0x31,0x38,0x0D,0x0A,0x4E,0x41,0x4D,0x45,
    0x2D,0x33,0x3D,0xB2,0xCB,0xB5,0xA5,0xB2,0xCE,0xCA,0xFD,0xCE,0xC4,0xBC,0xFE,0x0D,
    0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x34,0x3D,0x45,0x46,0x31,0x39,0x0D,0x0A,0x4E,
    0x41,0x4D,0x45,0x2D,0x34,0x3D,0xB9,0xA6,0xC4,0xDC,0xCC,0xE1,0xCA,0xBE,0xD0,0xC5,
    0xCF,0xA2,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x35,0x3D,
    0x45,0x46,0x31,0x41,0x0D,0x0A,0x4E,0x41,0x4D,0x45,0x2D,0x35,0x3D,0xB2,0xD9,0xD7,
    0xF7,0xCC,0xE1,0xCA,0xBE,0xD0,0xC5,0xCF,0xA2,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,0x0D,
    0x0A,0x46,0x49,0x44,0x2D,0x36,0x3D,0x45,0x46,0x31,0x42,0x0D,0x0A,0x4E,0x41,0x4D,
    0x45,0x2D,0x36,0x3D,0xCA,0xD7,0xD2,0xB3,0xD0,0xC5,0xCF,0xA2,0xCE,0xC4,0xBC,0xFE,
    0x0D,0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x37,0x3D,0x45,0x46,0x31,0x43,0x0D,0x0A,
    0x4E,0x41,0x4D,0x45,0x2D,0x37,0x3D,0xB4,0xF2,0xD3,0xA1,0xC4,0xA3,0xB0,0xE5,0xBC,
    0xC7,0xC2,0xBC,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,0x0D,0x0A,0x46,0x49,0x44,0x2D,0x38,
    0x3D,0x45,0x46,0x31,0x44,0x0D,0x0A,0x4E,0x41,0x4D,0x45,0x2D,0x38,0x3D,0xB4,0xED,
    0xCE,0xF3,0xCC,0xE1,0xCA,0xBE,0xD0,0xC5,0xCF,0xA2,0xCE,0xC4,0xBC,0xFE,0x0D,0x0A,
    0x0D,0x0A,0x0D,0x0A,
};

// A non-hex character gives 0 instead of an error, so "G1" converts to 0x01.
int HalfByte(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool AllHexDigits(const std::string& s) {
  // An empty FID is not hex, so DataFilePath sends it through FidBytes: "" gives {0, 0} and
  // "0000.bin".
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Cut(std::string s) {
  // Keeps the first 63 characters (kMaxKeyText).
  if (s.size() > kMaxKeyText) s.resize(kMaxKeyText);
  return s;
}

Result ErrnoResult(const std::string& what) {
  // errno is read before the string is built, because later calls may overwrite it.
  const int e = errno;
  return Result(RcFromErrno(e), what + ": " + std::strerror(e));
}

}  // namespace

std::string TimFolder() { return AppDirectory() + kFolderName + "/"; }
std::string IniPath() { return TimFolder() + kIniName; }

const std::vector<uint8_t>& DefaultIniBytes() {
  // Built once on first use and shared by every caller.
  static const std::vector<uint8_t> bytes(std::begin(kDefaultIni), std::end(kDefaultIni));
  return bytes;
}

Result EnsureIni(const std::string& iniPath) {
  const size_t slash = iniPath.rfind('/');
  // Creates every folder up to and including the last '/'; a path without a '/' creates nothing.
  if (slash != std::string::npos && !MakeDirs(iniPath.substr(0, slash + 1)))
    return ErrnoResult("cannot create " + iniPath.substr(0, slash + 1));
  struct stat st{};
  // A file that exists with a size of 0 is treated as missing and overwritten with the defaults.
  if (stat(iniPath.c_str(), &st) == 0 && st.st_size > 0) return Result::Success();
  const auto& d = DefaultIniBytes();
  return WriteFileWhole(iniPath, d.data(), d.size());
}

std::vector<TimRow> LoadTable(const std::string& iniPath) {
  int num = GetProfileInt(iniPath, kIniSection, "Num", 0);
  // A missing or negative "Num" gives no rows, because the loop starts at 1.
  if (num > kMaxFiles) num = kMaxFiles;
  std::vector<TimRow> rows;
  for (int i = 1; i <= num; ++i) {
    TimRow r;
    r.fid = Cut(GetProfileString(iniPath, kIniSection, "FID-" + std::to_string(i)));
    // Cut measures the GBK bytes, before the conversion to UTF-8.
    r.name = GbkToUtf8(Cut(GetProfileString(iniPath, kIniSection, "NAME-" + std::to_string(i))));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<uint8_t> HexTextToBytes(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2 + 1);
  // Takes two characters per byte: "A1B" gives {0xA1, 0xB0}.
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HalfByte(text[i]);
    const int lo = i + 1 < text.size() ? HalfByte(text[i + 1]) : 0;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string BytesToHex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // {0xEF, 0x16} gives "EF16".
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0x0F]);
  }
  return s;
}

std::array<uint8_t, 2> FidBytes(const std::string& fid) {
  // Only the first 4 characters count: "EF16X" gives {0xEF, 0x16}, and "E" gives {0xE0, 0x00}.
  const auto b = HexTextToBytes(fid.substr(0, 4));
  return {b.size() > 0 ? b[0] : uint8_t{0}, b.size() > 1 ? b[1] : uint8_t{0}};
}

// A hex FID keeps its case ("ef16" gives "ef16.bin"). "../x" is not hex, so every character counts
// as 0 and the name is "0000.bin".
std::string DataFilePath(const std::string& folder, const std::string& fid) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (AllHexDigits(fid)) return dir + fid + ".bin";
  const auto b = FidBytes(fid);
  return dir + BytesToHex(b.data(), b.size()) + ".bin";
}

bool IsHexTextFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last '/' belongs to a folder, so "a.v/file" is not a text file.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot + 1);
  // The extension must be exactly 3 characters: "a.TXT" passes, "a.text" does not.
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 't' && lower(ext[1]) == 'x' && lower(ext[2]) == 't';
}

Result ReadFileWhole(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoResult(path);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result(Rc::InvalidArgument, path + ": not a regular file");
  }
  // The size is checked up front with fstat and again while reading, because the file can grow
  // between the two.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return Result(Rc::InvalidArgument, path + ": file too large");
  }
  uint8_t buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Result res = ErrnoResult(path);
      ::close(fd);
      return res;
    }
    if (r == 0) break;
    // When the data grows past maxBytes during the read, out is emptied before the failure
    // returns.
    if (out.size() + static_cast<size_t>(r) > maxBytes) {
      ::close(fd);
      out.clear();
      return Result(Rc::InvalidArgument, path + ": file too large");
    }
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return Result::Success();
}

Result WriteFileWhole(const std::string& path, const uint8_t* data, size_t n) {
  // The temporary file sits beside the target, so the rename stays on one file system.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoResult(path);
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as a failure; without this check the loop would never end.
    if (w <= 0) {
      Result res = ErrnoResult(path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return res;
    }
    off += static_cast<size_t>(w);
  }
  // fsync comes before the rename, so the target name only ever shows complete content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Result res = ErrnoResult(path);
    ::unlink(tmp.c_str());
    return res;
  }
  // On any failure the temporary file is removed and the target keeps its old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Result res = ErrnoResult(path);
    ::unlink(tmp.c_str());
    return res;
  }
  return Result::Success();
}

Result ConvertHexTextFile(const std::string& textPath, const std::string& target) {
  std::vector<uint8_t> text;
  // A text of 128 KiB converts to 64 KiB, more than one frame can carry anyway.
  Result r = ReadFileWhole(textPath, text, 1u << 20);
  if (!r) return r;
  const auto bytes = HexTextToBytes(std::string(text.begin(), text.end()));
  // Only L/2 bytes are written, so an odd last character is dropped: "A1B" writes the single byte
  // 0xA1.
  return WriteFileWhole(target, bytes.data(), text.size() / 2);
}

std::vector<std::string> ImportFolder(const std::vector<TimRow>& rows, const std::string& folder) {
  std::vector<std::string> paths(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows without an FID keep an empty path.
    if (rows[i].fid.empty()) continue;
    const std::string p = DataFilePath(folder, rows[i].fid);
    struct stat st{};
    // Only a regular file counts; a folder with the same name does not.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths[i] = p;
  }
  return paths;
}

}  // namespace ol::tim
