// The USB transport: the terminal presents a smart-card reader and takes its command
// words, serial frame and date frame as T=1 transmissions.
#include <poll.h>

#include <cstring>

#include "serialno/Exchanges.h"
#include "serialno/SerialNumber.h"

namespace ol::serialno {

namespace {

// Sends bytes and requires exactly `expected` back.
Result ExpectReply(CardChannel& card, const uint8_t* send, size_t n, const void* expected, size_t expectedLen,
                   const char* step) {
  uint8_t recv[kUsbReceiveSize];
  size_t got = 0;
  const long rv = card.Transmit(send, n, recv, sizeof recv, got);
  if (rv != 0) return Result(Rc::Io, std::string(step) + ": " + PcscStatusText(rv));
  if (got != expectedLen || std::memcmp(recv, expected, expectedLen) != 0)
    return Result(Rc::Protocol, std::string(step) + ": unexpected reply of " + std::to_string(got) + " bytes");
  return Result::Success();
}

Result ExpectWord(CardChannel& card, const char* word) {
  const size_t n = std::strlen(word);
  return ExpectReply(card, reinterpret_cast<const uint8_t*>(word), n, word, n, word);
}

// Waits ms unless the stop is requested first. False when stopped.
bool Pause(const StopToken& stop, uint32_t ms) {
  if (stop.StopRequested()) return false;
  pollfd p{stop.WakeFd(), POLLIN, 0};
  poll(&p, stop.WakeFd() >= 0 ? 1 : 0, static_cast<int>(ms));
  return !stop.StopRequested();
}

Result Stopped(const char* step) { return Result(Rc::Stopped, step); }

}  // namespace

Result SendSerialOverUsb(CardChannel& card, const std::string& serial, StopToken stop) {
  const std::vector<uint8_t> frame = SerialFrame(serial);
  if (frame.empty()) return Result(Rc::InvalidArgument, "a serial has 32 characters");
  if (Result r = ExpectWord(card, kSetSerialWord); !r) return r;

  bool answered = false;
  for (int attempt = 0; attempt < kHandshakeAttempts && !answered; ++attempt) {
    if (stop.StopRequested()) return Stopped("handshake");
    uint8_t recv[kUsbReceiveSize];
    size_t got = 0;
    card.Transmit(&kHandshake, 1, recv, sizeof recv, got);  // only the reply counts here
    answered = got == 1 && recv[0] == kHandshake;
  }
  if (!answered) return Result(Rc::Timeout, "handshake: no 'S' after 5 attempts");
  if (stop.StopRequested()) return Stopped("serial frame");

  static const uint8_t kAck = kSerialAck;
  if (Result r = ExpectReply(card, frame.data(), frame.size(), &kAck, 1, "serial frame"); !r) return r;
  Pause(stop, kUsbSettleMs);  // the serial is written: a stop here only shortens the pause
  card.Close();
  return Result::Success();
}

Result SendManuDateOverUsb(CardChannel& card, const std::string& date, StopToken stop) {
  Result r;
  const std::vector<uint8_t> frame = DateFrame(date);
  if (frame.empty()) {
    r = Result(Rc::InvalidArgument, "a date has 4 characters");
  } else if (r = ExpectWord(card, kSetManuDateWord); r) {
    if (stop.StopRequested())
      r = Stopped("date frame");
    else if (r = ExpectReply(card, frame.data(), frame.size(), kDateAck, std::strlen(kDateAck), "date frame"); r)
      Pause(stop, kUsbSettleMs);
  }
  card.Close();
  return r;
}

}  // namespace ol::serialno
