// The hardware serial number: how the wizard composes it, the frames that carry it, the
// manufacture date kept in History/SerialDwn.ini and the lines of History/BarCode.log.
//
// A serial is exactly 32 single-byte characters: "S", a length character and the
// category, a length character and the version, then a length character and the barcode
// padded with '0' and cut to fit. A length character is '0' plus the number of characters
// that follow it, so 10 gives ':' and 20 gives 'D'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace ol::serialno {

inline constexpr size_t kSerialLength = 32;
inline constexpr size_t kMaxCategory = 10;
inline constexpr size_t kMaxVersion = 18;
inline constexpr size_t kMaxBarcode = 20;
inline constexpr size_t kDateLength = 4;

// Serial frame: 02 00 22, the 32 serial bytes, their XOR, 03. Answered by 0x05.
inline constexpr size_t kSerialFrameSize = 37;
inline constexpr uint8_t kSerialAck = 0x05;
inline constexpr uint8_t kHandshake = 'S';

// K420R: switches the terminal's line through to its PIN pad, and the one reply taken.
inline constexpr std::array<uint8_t, 18> kK420rSwitchFrame = {
    0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00, 0xFF, 0x11, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x03};
inline constexpr std::array<uint8_t, 6> kK420rSwitchReply = {0xF6, 0x00, 0x01, 0x00, 0x00, 0x03};
inline constexpr uint32_t kK420rSwitchBaud = 115200;

// Command words of the USB (PC/SC) transport and the date acknowledgement.
inline constexpr const char* kSetSerialWord = "@SetSerial";
inline constexpr const char* kSetManuDateWord = "@SetManuDate";
inline constexpr const char* kDateAck = "END";

// Page and command-line texts (UTF-8; the page shows them as they stand).
inline constexpr const char* kTextSetFirst = "请先设置硬件序列号.";
inline constexpr const char* kTextEnterCategory = "请输入产品类别. 如：VEX8330";
inline constexpr const char* kTextEnterVersion = "请输入版本型号. 如：1.3A1";
inline constexpr const char* kTextScan = "请使用条码扫描器或直接输入.";
inline constexpr const char* kTextPortFailed = "串口打开失败! 请检查串口.";
inline constexpr const char* kTextK420rFailed = "K420R切换PINPAD失败!";
inline constexpr const char* kTextUsbFailed = "USB端口打开失败! 请检查USB端口";
inline constexpr const char* kTextSending = "请稍候，正在下装序列号...";
inline constexpr const char* kTextSerialFailed = "下装失败, 请按重试键再试一次!";
inline constexpr const char* kTextSerialDone = "下装硬件序列号成功!";
inline constexpr const char* kTextDateFormat = "请设置正确的日期格式";
inline constexpr const char* kTextDateUsbFailed = "USB端口打开失败! ";
inline constexpr const char* kTextDateDone = "生产日期设置成功!";
inline constexpr const char* kTextDateFailed = "生产日期设置失败!";
inline constexpr const char* kTextLogFailed = "创建记录文件失败!";
inline constexpr const char* kTextDrivenDone = "\r\n下装硬件序列化成功!\r\n";

// '0' plus the length, then the text ("%c%s"). The text must be shorter than 79 characters.
std::string LengthPart(const std::string& text);
// The wizard's first part: "S", the length character and the category ("S%c%s").
std::string CategoryPrefix(const std::string& category);
// Prefix + the barcode's length part, padded with '0' and cut to exactly 32 characters.
std::string ComposeSerial(const std::string& prefix, const std::string& barcode);

// Characters a serial may hold: printable ASCII without the blank (one byte each on the
// line, whatever the code page). Lower-case letters are taken and raised by the callers.
bool IsSerialText(const std::string& text);
std::string ToUpperAscii(std::string text);

uint8_t Xor(const uint8_t* data, size_t n);
// The 37-byte frame of a 32-character serial; empty when the serial is not 32 bytes.
std::vector<uint8_t> SerialFrame(const std::string& serial);
// The 4 date characters and their XOR; empty when the date is not 4 bytes.
std::vector<uint8_t> DateFrame(const std::string& date);

// History/BarCode.log and History/SerialDwn.ini under the data folder.
std::string BarCodeLogPath();
std::string SerialDwnIniPath();

// "YYYYMMDD h:m:s <serial>\r\n": month and day with two digits, the time without
// leading zeros.
std::string BarCodeLogLine(const std::tm& local, const std::string& serial);
// Appends one line for the serial with the local time now. The line is written whole
// or not at all (a short write is cut back off). Creates History/ when missing.
Result AppendBarCodeLog(const std::string& serial);
Result AppendBarCodeLogAt(const std::string& path, const std::tm& local, const std::string& serial);

// "DATE" of "MANUDATE" in SerialDwn.ini (empty when missing), as stored: a longer value
// is not cut, so that the date download refuses it instead of sending part of it.
std::string ReadManuDate();
Result WriteManuDate(const std::string& date);

}  // namespace ol::serialno
