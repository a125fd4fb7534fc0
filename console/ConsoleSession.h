// The console's protocol on one open port: the receive burst that splits the terminal's
// text from its in-band requests, every request's exchange, and the configuration
// download (HandshakeDownload.cpp). SetTimeThread runs it on its worker; tests run it
// on a ScriptedPort or a pty.
//
// Texts the terminal writes are GBK; the burst converts them to UTF-8 before the view
// sees them. Every wait is a bounded port read that wakes on the port's stop token,
// except the hand-over wait, which wakes on HandOverEnded() or the stop token.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "console/ConfigFiles.h"
#include "console/ConsoleView.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

inline constexpr size_t kBurstLimit = 8192;

enum class BurstResult { Nothing = 0, K420End = 1, K420Reset = 2 };

// The 17-byte "@SetPhoneNO" frame for a dial number (cut to 15 bytes).
std::array<uint8_t, 17> DialFrame(const std::string& number);
// The "@Q60SetConfig" frame: 0x02, count (2 bytes LE), values, XOR of values, 0x03.
std::vector<uint8_t> KalvFrame(const std::vector<uint8_t>& values);
// "%ld%02ld..." of the local time, 14 digits, and its XOR.
std::string TimeDigits(int year, int month, int day, int hour, int minute, int second);
// The line that shows the time sent: "\r\nPC日期和时间: 2026-03-04 05:06:07".
std::string PcTimeLine(int year, int month, int day, int hour, int minute, int second);
// The local time now (the clock; tests give their own).
std::tm LocalNow();
// The rule of '=' (after a line end) above and below a time or number exchange's lines.
inline constexpr const char* kConsoleRule = "\r\n=================================";

// One block frame of the configuration download.
std::vector<uint8_t> BlockFrame(const std::vector<uint8_t>& data, size_t offset, size_t size, bool last);
// Block size for what remains: 4096, or the remainder raised to a multiple of 256.
size_t BlockSizeFor(int64_t remaining);

class ConsoleSession {
 public:
  ConsoleSession(Port& port, ConsoleView& view, ConfigFiles& files, const ConsoleDrivers& drivers,
                 StopToken stop, bool k420Mode);

  // One receive burst. firstByte >= 0 is a byte the caller already read (the wait
  // for the terminal's bytes reads it).
  BurstResult ReceiveBurst(int firstByte = -1);

  // The configuration download and then the 83XX test file download.
  void ConfigDownloadThenTestFile();
  // The configuration download alone (HandshakeDownload.cpp).
  void ConfigDownload();
  bool Handshake(int32_t configLength, const uint8_t* header32);
  bool BlockTransfer(const std::vector<uint8_t>& data, int32_t configLength);

  // Exchanges, each starting with discarding input and writing its command string.
  void SetTime();
  void DownloadIni();
  void DownloadImg();
  void TestComPorts();
  void SerialHandOver();
  void SetPhoneNumber();
  void Kalv5Config();

  void SetDialNumber(const std::string& text);
  // K420 check mode (the K420 words are answered); set before the receive bursts start.
  void SetK420Mode(bool on) { k420_ = on; }
  std::string DialNumber() const;
  void HandOverEnded();
  void ResetHandOver();

  std::atomic<bool> downloadOffered{false};
  std::atomic<int> exchanges{0};
  std::atomic<int> failures{0};

  // Local time source for "@SetTime" (tests fix it).
  struct LocalTime { int year, month, day, hour, minute, second; };
  std::function<LocalTime()> now;

 private:
  void Append(const std::string& utf8);
  void AppendGbk(const char* gbk, size_t n);
  size_t ReadSome(uint8_t* buf, size_t n, uint32_t timeoutMs);
  bool WriteAll(const uint8_t* data, size_t n);
  bool WriteText(const char* text);
  bool CommandOk(const char* command, uint32_t timeoutMs = 300);
  bool ReadIs(const char* expect, uint32_t timeoutMs);
  bool LoadConfig(ConfigNeed need);
  bool LoadImage();
  void FileDownload(bool ini);
  bool Stopped() const { return stop_.StopRequested(); }

  Port& port_;
  ConsoleView& view_;
  ConfigFiles& files_;
  const ConsoleDrivers& drivers_;
  StopToken stop_;
  bool k420_;
  mutable std::mutex mutex_;
  std::condition_variable handOverCv_;
  bool handOverDone_ = false;
  std::string dial_;
};

}  // namespace ol::console

namespace ol {
class SerialComm;
}

namespace ol::console {
// Opens a port list entry ("COM12": the number after the first three characters, 1 to
// 1024) or an absolute device path at 115200 8N1. why says what failed.
bool OpenConsolePort(SerialComm& port, const std::string& portName, std::string* why);
}  // namespace ol::console
