// The boot loader's frame protocol: one call downloads one program over a serial line.
//
//   character handshake  'P' written every 100 ms (receive side purged first) until the
//                        terminal answers 'P' or the operator cancels;
//   protocol handshake   32 bytes echoed, 16 bytes answered 0x06, the kind letter
//                        answered with itself (or 'X', echoed, then 64 bytes whose first
//                        is the kind); kind 'F' also checks the FILESYS identity word at
//                        offset 22 of 32 more bytes;
//   frames               02, length (2, MSB first), data (<= 4096), xor of the data,
//                        17 (more follow) or 03 (last); each answered 0x05 within 6000 ms.
//
// The terminal self-check runs on a line the caller opened: greeting up to 0x0A, the
// request 0xA0, then the result word (33 CC passed, 00 FF not applicable).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bootload/BootView.h"
#include "serial/Port.h"
#include "serial/SerialComm.h"

namespace ol {

// Outcome texts appended to the kind's label.
inline constexpr const char* kTextFileOpenFailedShort = "文件打开失败!";
inline constexpr const char* kTextBootPortOpenFailed = "端口打开失败!";
inline constexpr const char* kTextHandshakeFailed = "握手失败!";
inline constexpr const char* kTextProtocolFailed = "协议层握手失败!";
inline constexpr const char* kTextBootCancelled = "用户取消退出!";
inline constexpr const char* kTextDownloadFailed = "下载失败!";
inline constexpr const char* kTextDownloadOk = "下载成功!";

inline constexpr size_t kBootFrameMax = 4096;
inline constexpr uint32_t kFrameAckTimeoutMs = 6000;

// The files a run may send and the FILESYS identity (from the page's choices).
struct BootPrograms {
  int bootType = 0;
  std::string bootPath;
  std::string ctrlPath;
  std::string sflashPath;
  std::string spacePath;
  std::string filesysPath;
  std::string userPath;
  uint16_t filesysIdentity = 0;
};

// The file, label and progress prefix of a kind letter for the run's boot type.
struct ProgramChoice {
  std::string path;    // empty: nothing to send
  std::string label;   // "下载Ctrl程序: " ...
  std::string prefix;  // "Ctrl: " ... (empty for boot types other than 16)
};
ProgramChoice ChooseProgram(const BootPrograms& programs, char kind);

enum class FrameOutcome { Sent, HandshakeFailed, ProtocolFailed, Cancelled, NotAcknowledged };
const char* FrameOutcomeText(FrameOutcome outcome);

// The handshakes and the frames on an open line (the program already in memory).
// A read ended by the stop token counts as the operator's cancel.
FrameOutcome SendProgram(Port& port, char kind, uint16_t filesysIdentity, std::span<const uint8_t> program,
                         const std::string& prefix, uint64_t startTicks, BootView& view, BootCancel& cancel);

// Opens a SerialComm on a port text ("COM7": number 1..1024; or an absolute device
// path), with set-up and the given line. False (port closed) on any failure.
bool OpenBootPort(SerialComm& port, const std::string& portText, uint32_t baud, const StopToken& token);

// One program: result = label + outcome text. 1 on success or when there was nothing to
// send, 0 on failure. startTicks 0 means now. The port is always closed at the end.
int DownloadProgram(SerialComm& port, const std::string& portText, const BootPrograms& programs, char kind,
                    std::string& result, uint64_t startTicks, BootView& view, BootCancel& cancel);

// Self-check on the caller's open line: 1 passed or not applicable, 0 otherwise (the
// result text says why; the port is then closed).
inline constexpr uint16_t kSelfCheckPassed = 0xCC33;
inline constexpr uint16_t kSelfCheckNotApplicable = 0xFF00;
int TerminalSelfCheck(SerialComm& port, std::string& result, BootView& view, BootCancel& cancel);

}  // namespace ol
