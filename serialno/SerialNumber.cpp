/*
 * Builds and checks the serial and its frames, and keeps the two History files. CategoryPrefix and
 * ComposeSerial chain LengthPart pieces into the 32-character serial. SerialFrame and DateFrame
 * add an XOR check byte. AppendBarCodeLog stamps the local time and hands off to
 * AppendBarCodeLogAt, which writes one whole line under an exclusive lock. The manufacture date is
 * read and written through the ini profile helpers.
 */
#include "serialno/SerialNumber.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/DataDir.h"
#include "platform/IniProfile.h"

namespace ol::serialno {

namespace {

constexpr const char* kIniSection = "MANUDATE";
constexpr const char* kIniKey = "DATE";

Result ErrnoResult(const std::string& what, int err) {
  return Result(RcFromErrno(err), what + ": " + std::strerror(err));
}

}  // namespace

std::string LengthPart(const std::string& text) {
  // The length character is '0' plus the size: 7 gives '7', 10 gives ':'.
  std::string out(1, static_cast<char>('0' + text.size()));
  return out + text;
}

// "VEX8330" gives "S7VEX8330".
std::string CategoryPrefix(const std::string& category) { return "S" + LengthPart(category); }

std::string ComposeSerial(const std::string& prefix, const std::string& barcode) {
  // With prefix "S7VEX8330" (9 characters) and barcode "12345", this gives "S7VEX8330512345" (15),
  // padded with 17 '0's; resize cuts anything longer than 32.
  std::string serial = prefix + LengthPart(barcode);
  if (serial.size() < kSerialLength) serial.append(kSerialLength - serial.size(), '0');
  serial.resize(kSerialLength);
  return serial;
}

bool IsSerialText(const std::string& text) {
  // 0x21..0x7E rules out the blank, control bytes and every byte of a multibyte UTF-8 character;
  // an empty text passes.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

uint8_t Xor(const uint8_t* data, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= data[i];
  return x;
}

std::vector<uint8_t> SerialFrame(const std::string& serial) {
  if (serial.size() != kSerialLength) return {};
  std::vector<uint8_t> frame = {0x02, 0x00, 0x22};
  frame.insert(frame.end(), serial.begin(), serial.end());
  // The XOR covers only the 32 serial bytes after the 3 header bytes; with the trailer, the frame
  // is 3+32+1+1 = 37 bytes.
  frame.push_back(Xor(frame.data() + 3, kSerialLength));
  frame.push_back(0x03);
  return frame;
}

std::vector<uint8_t> DateFrame(const std::string& date) {
  if (date.size() != kDateLength) return {};
  std::vector<uint8_t> frame(date.begin(), date.end());
  // The result is 5 bytes: the 4 date characters, then their XOR.
  frame.push_back(Xor(frame.data(), kDateLength));
  return frame;
}

std::string BarCodeLogPath() { return HistoryDirectory() + "BarCode.log"; }
std::string SerialDwnIniPath() { return HistoryDirectory() + "SerialDwn.ini"; }

std::string BarCodeLogLine(const std::tm& t, const std::string& serial) {
  char head[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; only month and day are
  // zero-padded.
  std::snprintf(head, sizeof head, "%ld%02ld%02ld %ld:%ld:%ld ", static_cast<long>(t.tm_year) + 1900,
                static_cast<long>(t.tm_mon) + 1, static_cast<long>(t.tm_mday), static_cast<long>(t.tm_hour),
                static_cast<long>(t.tm_min), static_cast<long>(t.tm_sec));
  return head + serial + "\r\n";
}

Result AppendBarCodeLog(const std::string& serial) {
  MakeDirs(HistoryDirectory());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return AppendBarCodeLogAt(BarCodeLogPath(), local, serial);
}

Result AppendBarCodeLogAt(const std::string& path, const std::tm& local, const std::string& serial) {
  const std::string line = BarCodeLogLine(local, serial);
  // O_APPEND makes each write go to the current end; a new file is created with mode 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoResult("open " + path, errno);
  struct stat st {};
  // Anything but a regular file, such as a device or FIFO, is refused before locking.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result(Rc::InvalidArgument, path + " is not a regular file");
  }
  // Another appender (the window and a command-line run) waits for this line to be whole.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The end offset is taken before writing, so that a partial line can be truncated away.
  const off_t before = lseek(fd, 0, SEEK_END);
  size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO, so the loop cannot spin forever.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Truncation happens only after a short write with a known offset, and its own failure is
  // ignored.
  if (done < line.size() && before >= 0 && ftruncate(fd, before) != 0) {
    // Nothing more can be done about the part already written; the error says why.
  }
  flock(fd, LOCK_UN);
  // A close error is reported only when the line was fully written without an earlier error.
  if (::close(fd) != 0 && err == 0 && done == line.size()) err = errno;
  if (err != 0) return ErrnoResult("write " + path, err);
  return Result::Success();
}

std::string ReadManuDate() { return GetProfileString(SerialDwnIniPath(), kIniSection, kIniKey, ""); }

Result WriteManuDate(const std::string& date) {
  MakeDirs(HistoryDirectory());
  return UpdateProfileString(SerialDwnIniPath(), kIniSection, kIniKey, date);
}

}  // namespace ol::serialno
