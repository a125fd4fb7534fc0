/*
 * Runs the terminal side of the console. ReceiveBurst reads bytes from the port and shows them,
 * GBK-converted, through the view. It turns '@' words, the 'L'+"OAD CONFIG ERROR!" line and the
 * "Download Config" menu into requests. A request usually sends its command word, waits for "OK"
 * (CommandOk), writes a framed payload and waits for "END", counting exchanges and failures. Files
 * come from the shared ConfigFiles only as snapshot copies. The dial number and hand-over flag are
 * shared with other threads under mutex_.
 */
#include "console/ConsoleSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "download/Bytes.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"

namespace ol::console {

namespace {

enum class Request { SetTime, DownIni, DownImg, TestCom, SetSerial, SetPhoneNo, Kalv5, K420Ok, K420Error, K420End, K420Reset };

// length is how many bytes of the 12 read after '@' must match. Some K420 words are padded with
// spaces to fill all 12.
struct Word {
  const char* text;
  size_t length;
  Request request;
};

// The command words in the order they are compared.
constexpr Word kWords[] = {
    {"SetTime", 7, Request::SetTime},
    {"DownIni", 7, Request::DownIni},
    {"DownImg", 7, Request::DownImg},
    {"TESTCOM", 7, Request::TestCom},
    {"SetSerial", 9, Request::SetSerial},
    {"SetPhoneNO", 10, Request::SetPhoneNo},
    {"Q60SetConfig", 12, Request::Kalv5},
    {"K420V2_OK   ", 12, Request::K420Ok},
    {"K420V2_ERROR", 12, Request::K420Error},
    {"K420V2_END  ", 12, Request::K420End},
    {"K420V2_RESET", 12, Request::K420Reset},
};

// Room after the burst limit for the longest run of bytes one step stores
// ('-' + "Download Config" + 55 bytes), so no step writes past the buffer.
constexpr size_t kBufferRoom = kBurstLimit + 128;

}  // namespace

// Layout: byte 0 holds the number's length (at most 15), the number starts at byte 2 and the rest
// stays zero. Byte 1 is XorOf over all 15 number bytes, zero padding included.
std::array<uint8_t, 17> DialFrame(const std::string& number) {
  std::array<uint8_t, 17> f{};
  const size_t n = std::min<size_t>(number.size(), 15);
  f[0] = static_cast<uint8_t>(n);
  std::memcpy(f.data() + 2, number.data(), n);
  f[1] = XorOf(f.data() + 2, 15);
  return f;
}

// Layout: 0x02, the count as low byte then high byte, the values, XorOf of the values, then 0x03.
// Three values give an 8-byte frame; the count is capped at 0xFFFF.
std::vector<uint8_t> KalvFrame(const std::vector<uint8_t>& values) {
  const size_t count = std::min<size_t>(values.size(), 0xFFFF);
  std::vector<uint8_t> f;
  f.reserve(count + 5);
  f.push_back(0x02);
  f.push_back(static_cast<uint8_t>(count & 0xFF));
  f.push_back(static_cast<uint8_t>(count >> 8));
  f.insert(f.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  f.push_back(XorOf(values.data(), count));
  f.push_back(0x03);
  return f;
}

// Every field after the year is padded to two digits, so a four-digit year gives 14 characters.
std::string TimeDigits(int year, int month, int day, int hour, int minute, int second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
  return buf;
}

std::string PcTimeLine(int year, int month, int day, int hour, int minute, int second) {
  char line[128];
  std::snprintf(line, sizeof line, "\r\nPC日期和时间: %d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                second);
  return line;
}

std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Unlike KalvFrame, the size goes high byte first. The last byte is 0x03 on the final block and
// 0x17 otherwise. A size of 256 gives a 261-byte frame.
std::vector<uint8_t> BlockFrame(const std::vector<uint8_t>& data, size_t offset, size_t size, bool last) {
  std::vector<uint8_t> f;
  f.reserve(size + 5);
  f.push_back(0x02);
  f.push_back(static_cast<uint8_t>(size >> 8));
  f.push_back(static_cast<uint8_t>(size & 0xFF));
  uint8_t x = 0;
  for (size_t i = 0; i < size; ++i) {
    // Past the buffer reads as the 0xFF fill.
    const uint8_t b = offset + i < data.size() ? data[offset + i] : 0xFF;
    f.push_back(b);
    x ^= b;
  }
  f.push_back(x);
  f.push_back(last ? 0x03 : 0x17);
  return f;
}

// Anything above 4096 gives a full 4096 block. Smaller amounts round up to a multiple of 256: 300
// gives 512 and 256 gives 256. Zero or less gives 0.
size_t BlockSizeFor(int64_t remaining) {
  if (remaining > 4096) return 4096;
  if (remaining <= 0) return 0;
  return static_cast<size_t>((remaining + 255) / 256 * 256);
}

bool OpenConsolePort(SerialComm& port, const std::string& portName, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    port.Close();
    return false;
  };
  // A name starting with '/' is used as a device path. Otherwise the name must give a port number
  // from 1 to 1024.
  if (!portName.empty() && portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    const int number = PortNumberFromName(portName);
    if (number < 1 || number > 1024) return fail(portName.empty() ? "no port selected" : "no such port: " + portName);
    port.SetPort(number);
  }
  // Each failure closes the port and, when why is given, stores the reason in it.
  if (!port.Open()) return fail(port.LastOpenResult().detail.empty() ? RcName(port.LastOpenResult().code) : port.LastOpenResult().detail);
  if (!port.Setup() || !port.SetLine(115200, 8, NOPARITY, ONESTOPBIT)) return fail("line settings refused");
  return true;
}

ConsoleSession::ConsoleSession(Port& port, ConsoleView& view, ConfigFiles& files, const ConsoleDrivers& drivers,
                               StopToken stop, bool k420Mode)
    : port_(port), view_(view), files_(files), drivers_(drivers), stop_(std::move(stop)), k420_(k420Mode) {
  // now reads the local clock; SetTime gets its time only through it.
  now = [] {
    const std::tm tm = LocalNow();
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  };
}

void ConsoleSession::Append(const std::string& utf8) { view_.Append(utf8); }

void ConsoleSession::AppendGbk(const char* gbk, size_t n) {
  // Shown as plain text: up to the first zero byte.
  const size_t len = strnlen(gbk, n);
  if (len == 0) return;
  view_.Append(GbkToUtf8(std::string(gbk, len)));
}

size_t ConsoleSession::ReadSome(uint8_t* buf, size_t n, uint32_t timeoutMs) {
  if (n == 0 || !port_.IsOpen() || port_.HungUp() || Stopped()) return 0;
  // The timeout grows by 1 ms per requested byte. Nothing is read on a closed or hung-up port or
  // after a stop.
  return port_.Read(buf, n, timeoutMs + static_cast<uint32_t>(n)).count;
}

bool ConsoleSession::WriteAll(const uint8_t* data, size_t n) {
  if (!port_.IsOpen() || port_.HungUp()) return false;
  return port_.Write(data, n, 1000 + static_cast<uint32_t>(n)).count == n;
}

bool ConsoleSession::WriteText(const char* text) {
  return WriteAll(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

bool ConsoleSession::ReadIs(const char* expect, uint32_t timeoutMs) {
  const size_t n = std::strlen(expect);
  // expect must be at most 16 bytes long to fit buf.
  uint8_t buf[16] = {};
  return ReadSome(buf, n, timeoutMs) == n && std::memcmp(buf, expect, n) == 0;
}

bool ConsoleSession::CommandOk(const char* command, uint32_t timeoutMs) {
  // Stale input is purged first, so earlier terminal text cannot be taken for the "OK".
  port_.PurgeInput();
  if (!WriteText(command)) return false;
  return ReadIs("OK", timeoutMs);
}

void ConsoleSession::SetDialNumber(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cut to 15 bytes, the most that DialFrame carries.
  dial_ = text.substr(0, 15);
}

std::string ConsoleSession::DialNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dial_;
}

void ConsoleSession::HandOverEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the lock and the notify comes after it is released; SerialHandOver's
    // wait checks the flag under the same lock.
    handOverDone_ = true;
  }
  handOverCv_.notify_all();
}

void ConsoleSession::ResetHandOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  handOverDone_ = false;
}

// Reads until idx passes kBurstLimit, the port closes, or 20 ms pass without a byte. kBufferRoom
// leaves space for the longest single step past the limit. firstByte, when not negative, is used
// before any read. Everything gathered is shown in one flush at the end, apart from the K420
// colour switch.
BurstResult ConsoleSession::ReceiveBurst(int firstByte) {
  // Nothing reads the buffer past idx, so it is not cleared.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferRoom);
  uint8_t* const text = buffer.get();
  size_t idx = 0;
  BurstResult result = BurstResult::Nothing;
  auto next = [&](uint8_t& b) {
    if (firstByte >= 0) {
      b = static_cast<uint8_t>(firstByte);
      firstByte = -1;
      return true;
    }
    return ReadSome(&b, 1, 20) == 1;
  };
  auto flush = [&] {
    if (idx > 0) AppendGbk(reinterpret_cast<const char*>(text), idx);
    idx = 0;
  };

  while (idx <= kBurstLimit && port_.IsOpen()) {
    uint8_t b = 0;
    if (!next(b)) break;
    // Any byte clears downloadOffered, so it stays true only when the menu line was the last thing
    // handled.
    downloadOffered = false;
    if (b == '*') {
      view_.ConsoleAnswered();
      text[idx++] = b;
    } else if (b == '-') {
      text[idx++] = b;
      // In K420 mode '-' and 'L' are plain text, with no look-ahead.
      if (k420_) continue;
      const size_t n = ReadSome(&text[idx], 15, 80);
      const bool menu = n == 15 && std::memcmp(&text[idx], "Download Config", 15) == 0;
      idx += n;
      if (menu) {
        downloadOffered = true;
        idx += ReadSome(&text[idx], 55, 100);
      }
    } else if (b == 'L') {
      text[idx++] = b;
      if (k420_) continue;
      const size_t n = ReadSome(&text[idx], 17, 80);
      if (n == 17 && std::memcmp(&text[idx], "OAD CONFIG ERROR!", 17) == 0) {
        // The text gathered so far in this burst is dropped unshown before the download runs.
        idx = 0;
        ConfigDownloadThenTestFile();
      } else {
        idx += n;
      }
    } else if (b == '@') {
      uint8_t cmd[12] = {};
      // The table is searched in order and the first prefix match wins. If fewer than 12 bytes
      // came, only words no longer than n can match.
      const size_t n = ReadSome(cmd, 12, 20);
      const Word* word = nullptr;
      for (const Word& w : kWords) {
        if (n >= w.length && std::memcmp(cmd, w.text, w.length) == 0) {
          word = &w;
          break;
        }
      }
      if (!word) {
        // Not a request: what came is shown as it came, the '@' included.
        text[idx++] = '@';
        std::memcpy(&text[idx], cmd, n);
        idx += n;
        continue;
      }
      // Bytes after a matched word normally stay as text. For K420 OK/ERROR the earlier text is
      // flushed first, so it keeps the old colour, and the rest of the 12 bytes is dropped.
      bool keepRest = true;
      switch (word->request) {
        case Request::SetTime: SetTime(); break;
        case Request::DownIni: DownloadIni(); break;
        case Request::DownImg: DownloadImg(); break;
        case Request::TestCom: TestComPorts(); break;
        case Request::SetSerial: SerialHandOver(); break;
        case Request::SetPhoneNo: SetPhoneNumber(); break;
        case Request::Kalv5: Kalv5Config(); break;
        case Request::K420Ok:
        case Request::K420Error:
          flush();
          view_.SetColour(word->request == Request::K420Ok ? Colour::Black : Colour::Red);
          keepRest = false;
          break;
        // The loop goes on after END and RESET; only the returned value carries them.
        case Request::K420End: result = BurstResult::K420End; break;
        case Request::K420Reset: result = BurstResult::K420Reset; break;
      }
      if (keepRest && n > word->length) {
        std::memcpy(&text[idx], cmd + word->length, n - word->length);
        idx += n - word->length;
      }
    } else if (b >= 0x80) {
      // A byte of 0x80 or more is taken with the byte after it, and 0xFF shows as a space in
      // either place. A '*' in second place still counts as an answer.
      text[idx++] = b == 0xFF ? ' ' : b;
      uint8_t t = 0;
      if (ReadSome(&t, 1, 20) == 1) {
        if (t == '*') view_.ConsoleAnswered();
        text[idx++] = t == 0xFF ? ' ' : t;
      }
    } else {
      text[idx++] = b;
    }
  }
  flush();
  return result;
}

void ConsoleSession::SetTime() {
  if (!CommandOk("@SetTime")) return;
  ++exchanges;
  const LocalTime t = now();
  const std::string digits = TimeDigits(t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::vector<uint8_t> out(digits.begin(), digits.end());
  out.push_back(XorOf(out.data(), out.size()));
  // The digits and the check byte go out in two writes.
  WriteAll(out.data(), digits.size());
  WriteAll(out.data() + digits.size(), 1);
  Append(kConsoleRule);
  Append(PcTimeLine(t.year, t.month, t.day, t.hour, t.minute, t.second));
  if (ReadIs("END", 300)) {
    Append("\r\n设置成功!");
  } else {
    Append("\r\n设置失败!");
    ++failures;
  }
  Append(std::string(kConsoleRule) + "\r\n");
}

bool ConsoleSession::LoadConfig(ConfigNeed need) {
  const std::string path = view_.ChooseFile("config");
  // An empty path means the dialog was cancelled; only the INI mark is cleared.
  if (path.empty()) {
    files_.ConfigCancelled();
    return false;
  }
  const LoadResult r = files_.LoadConfig(path, need);
  if (!r.consoleUtf8.empty()) Append(r.consoleUtf8);
  if (!r.refusalUtf8.empty()) view_.ShowMessage(r.refusalUtf8);
  view_.FilesChanged();
  return r.ok;
}

bool ConsoleSession::LoadImage() {
  const std::string path = view_.ChooseFile("img");
  if (path.empty()) return false;
  const LoadResult r = files_.LoadImage(path);
  if (!r.refusalUtf8.empty()) view_.ShowMessage(r.refusalUtf8);
  view_.FilesChanged();
  return r.ok;
}

void ConsoleSession::FileDownload(bool ini) {
  ConfigSnapshot s = files_.Snapshot();
  // What is sent is read from the snapshot in place.
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (ini) {
    // A NOVA table loaded earlier does not set iniMark, so this asks for a file again.
    if (!s.iniMark) {
      if (!LoadConfig(ConfigNeed::IniOrPct)) return;
      s = files_.Snapshot();
    }
    // A KALV5 table keeps no data: there is nothing to send.
    if (s.kind != ConfigKind::Ini && s.kind != ConfigKind::NovaPct) return;
    // The NOVA buffer is padded, but configLength, the file size, is what gets sent.
    if (s.configLength <= 0 || s.configData.size() < static_cast<size_t>(s.configLength)) return;
    data = s.configData.data();
    size = static_cast<size_t>(s.configLength);
  } else {
    if (s.imageLength <= 0) {
      if (!LoadImage()) return;
      s = files_.Snapshot();
    }
    if (s.imageLength <= 0) return;
    data = s.imageData.data();
    size = s.imageData.size();
  }
  if (!CommandOk(ini ? "@DownIni" : "@DownImg")) return;
  ++exchanges;
  uint8_t len[2];
  // The length field holds only the low 16 bits of the size.
  PutLe16(len, 0, static_cast<uint16_t>(size));
  const uint8_t check = XorOf(data, size);
  WriteAll(len, 2);
  WriteAll(data, size);
  WriteAll(&check, 1);
  const bool ok = ReadIs("END", 300);
  if (!ok) ++failures;
  if (ini)
    Append(ok ? "\r\n配置信息下载成功!" : "\r\n配置信息下载失败!");
  else
    Append(ok ? "\r\n系统配置IMG文件下载成功!" : "\r\n系统配置IMG文件下载失败!");
}

void ConsoleSession::DownloadIni() { FileDownload(true); }
void ConsoleSession::DownloadImg() { FileDownload(false); }

void ConsoleSession::TestComPorts() {
  if (!CommandOk("@TESTCOM")) return;
  ++exchanges;
  if (SleepUnlessStopped(50, stop_)) return;
  // Each listed port is opened at 115200 8N1 and must echo 55 AA within 102 ms. The first echo
  // answers "RIGHT"; if no port echoes, the answer is "WRONG".
  const std::vector<std::string> ports = drivers_.listSerialPorts ? drivers_.listSerialPorts() : std::vector<std::string>{};
  for (const std::string& name : ports) {
    if (Stopped()) return;
    SerialComm other;
    if (!OpenConsolePort(other, name, nullptr)) continue;
    const uint8_t probe[2] = {0x55, 0xAA};
    uint8_t back[2] = {};
    other.PurgeInput();
    const bool sent = other.Write(probe, 2, 1000).count == 2;
    const bool echoed = sent && other.Read(back, 2, 102).count == 2 && back[0] == 0x55 && back[1] == 0xAA;
    if (!echoed) other.PurgeInput();
    other.Close();
    if (echoed) {
      WriteText("RIGHT");
      return;
    }
  }
  WriteText("WRONG");
}

void ConsoleSession::SerialHandOver() {
  if (!drivers_.serialHandOver) {
    Append("\r\n序列号下装页不可用\r\n");
    return;
  }
  // The flag is cleared before the hand-over starts, so a HandOverEnded from an earlier run cannot
  // end this wait.
  ResetHandOver();
  if (!drivers_.serialHandOver(port_)) return;
  ++exchanges;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!handOverDone_ && !Stopped()) handOverCv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (drivers_.serialHandOverBack) drivers_.serialHandOverBack();
}

void ConsoleSession::SetPhoneNumber() {
  if (!CommandOk("@SetPhoneNO")) return;
  ++exchanges;
  const std::string number = DialNumber();
  const std::array<uint8_t, 17> frame = DialFrame(number);
  WriteAll(frame.data(), frame.size());
  Append(kConsoleRule);
  Append("\r\n拨号号码:" + GbkToUtf8(number));
  // The "END" check also fails on a port that has closed.
  const bool ok = port_.IsOpen() && ReadIs("END", 300);
  if (!ok) ++failures;
  Append(ok ? "\r\n设置成功!" : "\r\n设置失败!");
  Append(std::string(kConsoleRule) + "\r\n");
}

void ConsoleSession::Kalv5Config() {
  ConfigSnapshot s = files_.Snapshot();
  // A loaded KALV5 table is reused only while its box is ticked; otherwise a KALV5 file is asked
  // for.
  if (!(s.configTicked && s.kind == ConfigKind::Kalv5Pct)) {
    if (!LoadConfig(ConfigNeed::Kalv5Pct)) return;
    s = files_.Snapshot();
    if (s.kind != ConfigKind::Kalv5Pct) return;
  }
  if (!CommandOk("@Q60SetConfig", 1000)) return;
  ++exchanges;
  const std::vector<uint8_t> frame = KalvFrame(s.kalvValues);
  port_.PurgeInput();
  WriteAll(frame.data(), frame.size());
  const bool ok = ReadIs("END", 1000);
  if (!ok) ++failures;
  Append(ok ? "\r\nKALV5配置下载成功!" : "\r\nKALV5配置下载失败!");
}

void ConsoleSession::ConfigDownloadThenTestFile() {
  ConfigDownload();
  // The test-file download runs only after ConfigDownload, and only when not stopped and a driver
  // is given. A run that did not happen counts as no exchange.
  if (Stopped() || !drivers_.testFileDownload) return;
  const TestFileRun run = drivers_.testFileDownload(port_, stop_);
  if (!run.ran) return;
  ++exchanges;
  if (run.result != 0) ++failures;
  Append("\r\n" + run.fileNameUtf8 + "文件下载" + (run.result == 0 ? "成功!\r\n" : "失败!\r\n"));
}

}  // namespace ol::console
