// TIM card transfer over an OverlappedComm at 115200 baud, in the framed messages of
// OverlappedComm.h.
//
// Send (PC to terminal): the PC writes "P" every 300 ms until the terminal answers "Q";
// frame "TimCard:01", reply 06 01; per file a frame of FID (2 bytes), length (2 bytes,
// low byte first) and the file's bytes, reply the FID bytes; frame "TimCardSendOK",
// reply 06 06.
// Get (terminal to PC): the PC waits for "P" and answers "Q"; the terminal sends the
// same frames; the PC answers 06 01, the FID bytes, 06 06, or 05 05 when it refuses or
// fails (and the transfer ends).
//
// The stop token is the running flag: it is looked at during the handshake and after
// each file, and it wakes the port's reads, so a stop during a frame's wait ends the
// transfer as a cancellation at once. The port is closed when a worker ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/StopToken.h"
#include "serial/OverlappedComm.h"
#include "timcard/TimFiles.h"
#include "timcard/TimView.h"

namespace ol::tim {

inline constexpr uint32_t kTimBaud = 115200;
// A file payload is FID, length and the file in one frame: the frame's 2-byte length
// bounds the file.
inline constexpr size_t kMaxSendFile = 0xFFFF - 4;

// Texts of the page, the command line and the workers.
inline constexpr const char* kTextSelectPort = "下传或获取TIM信息前，请先选择串口！";
inline constexpr const char* kTextNoFiles = "请先打开TIM卡数据文件或从终端中获取TIM卡信息!";
inline constexpr const char* kTextBadPath = "\r\n此文件路径无效!";
inline constexpr const char* kTextTooLarge = "\r\n此文件超过65531字节，无法下传!";
inline constexpr const char* kTextOpenFailed = "串口打开失败，可能被其他程序占用！";
inline constexpr const char* kTextHandshake = "请连接好串口，正在握手中...";
inline constexpr const char* kTextCancelled = "用户取消退出！";
inline constexpr const char* kTextPortGone = "串口连接已断开！";
inline constexpr const char* kTextSendProtocol = "发送协议信息...";
inline constexpr const char* kTextProtocolReplyFailed = "接收协议反馈失败，请重试！";
inline constexpr const char* kTextSendingFiles = "正在下传文件...";
inline constexpr const char* kTextReplyFailed = "接收反馈失败，请重试！";
inline constexpr const char* kTextSendOk = "下传TIM信息成功！";
inline constexpr const char* kTextEndReplyFailed = "接收结束反馈失败，请重试！";
inline constexpr const char* kTextRecvProtocol = "正在接收协议信息...";
inline constexpr const char* kTextRecvProtocolFailed = "接收协议信息失败，请重试！";
inline constexpr const char* kTextReceivingFiles = "正在接收文件数据...";
inline constexpr const char* kTextGetOk = "获取TIM信息成功！";
inline constexpr const char* kTextGetFileFailed = "获取TIM文件信息失败！";
inline constexpr const char* kTextFileShort = "文件数据不完整，已拒收！";
inline constexpr const char* kTextCreateFileFailed = "创建文件失败！";

enum class TimOutcome { Success, Failed, Cancelled };

// The send button's check of the table: rows from the first, a row with an empty FID
// ends the scan; a row's path must name an existing file no larger than kMaxSendFile;
// at least one row needs a path. Empty text when the table may be sent; otherwise the
// message box text (with the row's path in front for a path fault).
struct SendCheck {
  std::string text;
  bool pathFault = false;  // an error box (bad path or too large) rather than the note
  bool ok() const { return text.empty(); }
};
SendCheck CheckSendRows(const std::vector<TimRow>& rows);

// The file payload of one row: FID bytes, length low byte first, the bytes.
std::vector<uint8_t> FilePayload(const std::string& fid, const std::vector<uint8_t>& data);

// The file in a received file payload (it starts at payload + 4): false when the payload
// is shorter than FID and length, or declares more bytes than it holds.
bool FileInPayload(const uint8_t* payload, size_t n, size_t& fileLength);

TimOutcome RunTimSend(OverlappedComm& port, const std::vector<TimRow>& rows, TimView& view,
                      StopToken stop);
// Received files go to folder as "<FID>.bin"; rows grows by the FIDs it did not hold.
TimOutcome RunTimGet(OverlappedComm& port, std::vector<TimRow>& rows, const std::string& folder,
                     TimView& view, StopToken stop);

}  // namespace ol::tim
