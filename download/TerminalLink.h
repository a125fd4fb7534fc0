// The terminal download link layer: wake-up exchange, one-byte handshake, framed
// messages with acknowledgements, and the abort message.
//
// Every operation works on the port it is given: the session's own port, opened and
// given the run's stop token by whoever starts the session. Nothing here keeps a port
// between calls, so sessions on different ports may run side by side.
//
// Frame on the line (10 + n bytes):
//   02 | 01 00 | type ('Q' data, 'A' acknowledgement, 'E' end) | sequence (LE16) |
//   n (LE16) | n data bytes | 0x10 XOR the data bytes | 03
// A message is cut into 'Q' frames of at most L data bytes numbered from 1, each
// acknowledged with an 'A' frame carrying 'S' (accepted) or 'F' (check byte wrong),
// and closed by one unacknowledged 'E' frame with sequence 0. L is 128..1280.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/DownloadView.h"
#include "serial/Port.h"

namespace ol {

// Frame types and acknowledgement bytes.
inline constexpr uint8_t kFrameData = 'Q';
inline constexpr uint8_t kFrameAck = 'A';
inline constexpr uint8_t kFrameEnd = 'E';
inline constexpr uint8_t kAckAccepted = 'S';
inline constexpr uint8_t kAckCheckWrong = 'F';

inline constexpr uint16_t kMinFrameSize = 128;
inline constexpr uint16_t kMaxFrameSize = 1280;

// Results of the frame and message operations.
enum LinkResult : int {
  kLinkOk = 0,
  kLinkFailed = 1,         // time-out, failed acknowledgement, buffer too small
  kLinkRefused = 2,        // frame size outside 128..1280 or no buffer: the line is not touched
  kLinkCheckWrong = 3,     // RecvFrame only: the check byte did not match
  kLinkProtocolError = 4,  // RecvMsg only: an unexpected frame
  // A wait was ended by the run's stop token (Port::SetStopToken). Not a time-out: it is
  // not logged, not counted as a missing acknowledgement and not answered on the line.
  // The caller goes to its next stop check.
  kLinkStopped = 5,
};

// Texts shared by the link layer, the session and the EEPROM worker.
inline constexpr const char* kTextUserCancelled = "用户取消操作!";
inline constexpr const char* kTextConnecting = "正在连接POS...";
inline constexpr const char* kTextHandshaking = "正在进行握手...";
// The port vanished (USB pulled, device gone) or could not be set: the operator learns
// why the run ended instead of watching a probe loop that can no longer succeed.
inline constexpr const char* kTextPortLost = "串口已断开或无法设置!";

bool ValidFrameSize(uint32_t frameSize);

// The bytes of one frame (no argument checks; used by SendFrame and by tests).
std::vector<uint8_t> BuildFrame(uint8_t type, uint16_t sequence, const uint8_t* data, uint16_t n);

// Wake-up exchange at 57600 baud: probes with 0xAD every ~20 ms until the terminal
// echoes it (or answers 0x02), confirms with 0x02, then switches to 115200 baud.
// False when the operator asked to stop ("用户取消操作!") or when the port is closed,
// vanished or cannot be set. The stop is seen after each unanswered probe: through the
// view, or through the port's stop token ending the probe's wait.
bool ConnectTerminal(Port& port, DownloadView& view);

// One-byte handshake at 115200 baud: up to 11 attempts of 'P' answered by 'Q'. A wait
// ended by the stop token ends the handshake (false) without further attempts.
bool HandshakeTerminal(Port& port, DownloadView& view);

// Purges the receive side and writes one frame. 0 sent (a failed write is not
// detected here), 2 refused arguments (nothing touched).
int SendFrame(Port& port, uint8_t type, uint16_t sequence, const uint8_t* data, uint16_t n, uint16_t frameSize);

// Receives one frame, skipping and purging anything that breaks the frame rules.
// On entry n is the most data bytes accepted (1..frameSize); buffer holds at least n.
// 0 frame (type, sequence, n, data set), 1 time-out (type, sequence, n set to 0),
// 2 refused arguments, 3 check byte wrong (type, sequence, n set), 5 stopped (as 1). Garbage before a
// frame is skipped; a line that sends nothing but garbage for ten time-outs (at least
// one second) counts as a time-out.
int RecvFrame(Port& port, uint8_t& type, uint16_t& sequence, uint16_t& n, uint8_t* buffer, uint32_t timeoutMs,
              uint16_t frameSize);

// Sends one message and its closing 'E' frame. 0 sent (or length 0: nothing sent),
// 1 an acknowledgement failed three times, 2 refused arguments, 5 an acknowledgement
// wait was stopped. Each failed acknowledgement wait appends "STimeOut <n>\r\n" to
// DiagnosticFilePath().
int SendMsg(Port& port, const uint8_t* data, size_t length, uint32_t timeoutMs, uint16_t frameSize);

// Receives one message into buffer (bufferSize bytes). 0 received (total set), 1 three
// time-outs over the whole message or a message larger than the buffer, 2 refused
// arguments, 4 protocol error, 5 stopped. A time-out of 0 waits without limit (until the
// port closes or vanishes, or the stop token is stopped).
int RecvMsg(Port& port, uint32_t& total, uint8_t* buffer, size_t bufferSize, uint32_t timeoutMs, uint16_t frameSize);

// Sends the abort message (code, 00, 50, 10) with the given frame size (nothing goes
// out while it is 0, i.e. not yet known) and then shows text in the status box. The
// abort's acknowledgement is waited for even when the stop token is stopped.
// Always returns false, the caller's failure.
bool SendAbort(Port& port, DownloadView& view, uint8_t code, const std::string& text, uint16_t frameSize);

// <data folder>/History/Test.dat: one "STimeOut %d" line per missing acknowledgement.
std::string DiagnosticFilePath();

}  // namespace ol
