// The core board's reports and the workbook rows they make: the payloads of its framed
// messages, the serial number frame, the cells of one event, and cell texts fit for the
// file. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ol::coretest {

inline constexpr int32_t kColumns = 4;
// The largest row number a workbook holds; records below it are discarded.
inline constexpr int32_t kMaxRow = 1048576;
// The longest cell text a workbook holds, in characters; longer texts are cut.
inline constexpr size_t kMaxCellChars = 32767;

// One cell to be written. Rows and columns count from 1.
struct CellRecord {
  int32_t row = 0;
  int32_t col = 0;
  std::string text;  // UTF-8
};

// Cell text as the workbook can hold it: invalid UTF-8 becomes '?', NUL bytes are
// dropped, and the text is cut at kMaxCellChars characters.
std::string CellText(const std::string& utf8);

// Texts of the cells.
inline constexpr const char* kTextSerialDone = "下装序列号成功!";
inline constexpr const char* kTextPinError = "Core板引脚错误!";
inline constexpr const char* kTextHardwareVersion = "硬件版本";
inline constexpr const char* kTextPowerSaveFailed = "\r\n节电模式失败!";

// The acknowledgement of every report: a frame whose payload is the 32-bit type 0.
inline constexpr uint8_t kAck[9] = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
inline constexpr size_t kSerialLength = 32;
inline constexpr int32_t kStepSerialRequest = 1;
inline constexpr int32_t kStepSerialDone = 3;
inline constexpr int32_t kStepPinError = 17;
inline constexpr int32_t kStepPowerSave = 25;
inline constexpr int32_t kStepSameRow = 26;
inline constexpr int32_t kStepHardwareVersion = 30;
inline constexpr int32_t kStepEnd = -1;

// A board report, parsed from a payload of the monitor thread. Bytes that a short payload
// lacks read as zeros; texts end at the first zero byte. Texts are GBK as the board sent them.
struct BoardReport {
  uint32_t type = 0;
  int32_t step = 0;            // type 1
  std::string text;            // type 1: from offset 16
  std::string serial;          // type 1 step 1 and type 2: up to 32 bytes at offset 16
  uint32_t startupMs = 0;      // type 2: offset 48
};
BoardReport ParseBoardReport(const uint8_t* payload, size_t n);

// The serial as sent and recorded: GBK, at most 32 bytes (never a cut character), padded
// with blanks to 32.
std::string PadSerial(const std::string& gbk);
// 02 00 20, the 32 serial bytes, their XOR, 03.
std::vector<uint8_t> SerialFrame(const std::string& padded);
// "1.005" for 1005 ms.
std::string StartupSeconds(uint32_t ms);
// "%02d:%02d:%02d".
std::string ClockText(const std::tm& t);
// The row an event of step S goes to, from the current row.
int32_t AdvanceRow(int32_t row, int32_t step);
// The text of column 3 or 4 "without its leading CR LF" (only a CR LF that is there is dropped).
std::string WithoutLeadingCrLf(const std::string& text);
// The cells of one event on row R: serial and text are UTF-8.
std::vector<CellRecord> EventCells(int32_t row, int32_t step, const std::string& serial,
                                   const std::string& clock, const std::string& text);

}  // namespace ol::coretest
