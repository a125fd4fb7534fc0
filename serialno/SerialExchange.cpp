// The serial console transport: the K420R PIN pad switch and the serial number.
#include <cstring>

#include "platform/Clock.h"
#include "serialno/Exchanges.h"
#include "serialno/SerialNumber.h"

namespace ol::serialno {

namespace {

LineSettings Line8N1(uint32_t baud) {
  LineSettings s;
  s.baud = baud;
  s.dataBits = 8;
  s.parity = Parity::None;
  s.stopBits = StopBits::One;
  return s;
}

// Writes with the bound every write of this tool uses: 1000 ms plus 1 ms a byte. A failed
// write is not an outcome by itself: the next read finds the expected byte missing.
void WriteBytes(Port& port, const uint8_t* data, size_t n) {
  port.Write(data, n, static_cast<uint32_t>(1000 + n));
}

}  // namespace

Result SwitchK420rToPinPad(Port& port, uint32_t baud) {
  if (Result r = port.SetLine(Line8N1(kK420rSwitchBaud)); !r) return r.AddContext("K420R switch: 115200 baud");
  WriteBytes(port, kK420rSwitchFrame.data(), kK420rSwitchFrame.size());
  uint8_t reply[kK420rSwitchReply.size()] = {};
  const IoResult got = port.Read(reply, sizeof reply, kK420rReplyTimeoutMs);
  if (got.code == Rc::Stopped) return Result(Rc::Stopped, "K420R switch");
  if (got.count != sizeof reply) return Result(got.code == Rc::Ok ? Rc::Timeout : got.code, "K420R switch: no reply");
  if (std::memcmp(reply, kK420rSwitchReply.data(), sizeof reply) != 0)
    return Result(Rc::Protocol, "K420R switch: refused");
  if (Result r = port.SetLine(Line8N1(baud)); !r) return r.AddContext("K420R switch: back to the chosen baud rate");
  SleepMs(kK420rSettleMs);
  return Result::Success();
}

Result SendSerialOverPort(Port& port, const std::string& serial) {
  const std::vector<uint8_t> frame = SerialFrame(serial);
  if (frame.empty()) return Result(Rc::InvalidArgument, "a serial has 32 characters");

  bool answered = false;
  for (int attempt = 0; attempt < kHandshakeAttempts && !answered; ++attempt) {
    port.PurgeInput();
    WriteBytes(port, &kHandshake, 1);
    uint8_t b = 0;
    const IoResult got = port.Read(&b, 1, kHandshakeTimeoutMs);
    if (got.code == Rc::Stopped) return Result(Rc::Stopped, "handshake");
    if (got.code == Rc::HungUp) return Result(Rc::HungUp, "handshake: the port went away");
    answered = got.count == 1 && b == kHandshake;
  }
  if (!answered) return Result(Rc::Timeout, "handshake: no 'S' after 5 attempts");

  port.PurgeInput();
  // Six writes, as the terminal has always received them: STX, 00, length, the serial,
  // the check byte, ETX.
  WriteBytes(port, &frame[0], 1);
  WriteBytes(port, &frame[1], 1);
  WriteBytes(port, &frame[2], 1);
  WriteBytes(port, &frame[3], kSerialLength);
  WriteBytes(port, &frame[35], 1);
  WriteBytes(port, &frame[36], 1);

  uint8_t ack = 0;
  const IoResult got = port.Read(&ack, 1, kSerialAckTimeoutMs);
  if (got.code == Rc::Stopped) return Result(Rc::Stopped, "acknowledgement");
  if (got.count != 1) return Result(got.code == Rc::Ok ? Rc::Timeout : got.code, "no acknowledgement");
  if (ack != kSerialAck) return Result(Rc::Protocol, "acknowledgement was not 0x05");
  return Result::Success();
}

}  // namespace ol::serialno
