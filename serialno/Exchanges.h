// The serial-number and manufacture-date exchanges with a terminal, on both transports:
// the terminal's serial console (any Port) and its USB smart-card-reader interface (a
// PC/SC card channel). Each returns success or why it failed; none shows a text of its
// own. A stop request ends an exchange at its next wait (serial reads wake at once;
// a PC/SC transmission in progress is waited for).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Pcsc.h"
#include "platform/Result.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::serialno {

// Time-outs of the serial transport.
inline constexpr uint32_t kK420rReplyTimeoutMs = 100;
inline constexpr uint32_t kK420rSettleMs = 50;
inline constexpr int kHandshakeAttempts = 5;
inline constexpr uint32_t kHandshakeTimeoutMs = 600;
inline constexpr uint32_t kSerialAckTimeoutMs = 4000;
// Every USB transmission offers a receive buffer of this size.
inline constexpr size_t kUsbReceiveSize = 128;
inline constexpr uint32_t kUsbSettleMs = 500;

// Sets 115200 8N1, sends the switch frame, takes the 6-byte reply within 100 ms and, when
// it is the one accepted, sets the chosen baud rate (8N1) and waits 50 ms. On failure the
// line stays at 115200.
Result SwitchK420rToPinPad(Port& port, uint32_t baud);

// "S" handshake (up to 5 attempts of 600 ms, input discarded before each), the frame in
// six writes, then 0x05 within 4000 ms.
Result SendSerialOverPort(Port& port, const std::string& serial);

// "@SetSerial" echoed as exactly those 10 bytes, "S" handshake (5 attempts), the frame
// answered by exactly 0x05, 500 ms, close. On failure the channel is left open.
Result SendSerialOverUsb(CardChannel& card, const std::string& serial, StopToken stop = {});

// "@SetManuDate" echoed as exactly those 12 bytes, the 4 characters and their XOR
// answered by exactly "END", 500 ms. The channel is closed whatever the outcome.
Result SendManuDateOverUsb(CardChannel& card, const std::string& date, StopToken stop = {});

}  // namespace ol::serialno
