// OverlappedComm: the light port of the TIM card and core board pages, with short bounded
// waits on every read and write and a small framed-message layer:
//
//   02 | length n (2 bytes, low byte first) | n payload bytes | XOR of the payload | 03
//
// On Linux the port is a termios descriptor (SerialDevice). Reads and writes are done
// within the call and bounded by poll(): when a read or write times out, nothing is left
// running that could still touch the caller's buffer afterwards.
//
// Counts: WriteData returns n when all n bytes were handed over in time, else 0 (a short
// write counts as a failure). In time is 300 ms plus the bytes' own time on the line at the
// configured rate: a Windows write that outlived its 300 ms wait went on in the background,
// so a frame longer than what the line carries in 300 ms still arrived whole; here the
// write itself waits that long instead, and nothing is left running when it returns. ReadData returns the bytes that arrived within its time-out,
// which may be fewer than asked (the callers treat a short count as a time-out; the bytes
// are in the buffer all the same, so nothing read from the line is hidden).
//
// Discards: DiscardInput is a real flush of the receive queue. DiscardOutput never drops
// bytes of a completed write (each write waits for its bytes to leave before it returns).
//
// The port wakes its reads on the stop token given with SetStopToken (the Port contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/Bytes.h"  // XorOf
#include "platform/Result.h"
#include "platform/SerialDevice.h"
#include "serial/Port.h"

namespace ol {

class OverlappedComm : public Port {
 public:
  static constexpr size_t kMaxFramePayload = 32768;  // the receive buffer of ReceiveFrame
  static constexpr uint32_t kWriteTimeoutMs = 300;

  OverlappedComm();
  virtual ~OverlappedComm();
  OverlappedComm(const OverlappedComm&) = delete;
  OverlappedComm& operator=(const OverlappedComm&) = delete;

  // Adopts a device the caller has already opened. False (and the device closed) when
  // the device is missing or not open.
  bool Attach(std::unique_ptr<SerialDevice> device);
  // Opens "COM3", "\\.\COM3" (through the port table) or an absolute device path.
  // LastOpenResult() explains a failure.
  bool Open(const std::string& portName);
  Result LastOpenResult() const { return lastOpen_; }
  // 8N1 at the given rate, DTR and RTS on, no hardware flow control. A failure closes
  // the port (callers do not examine a result; IsOpen() tells).
  void Configure(uint32_t baud);
  void Close();

  // 0 when the port is closed or not all n bytes were handed over within 300 ms.
  size_t WriteData(const uint8_t* data, size_t n);
  bool WriteByte(uint8_t b);
  // Bytes that arrived within timeoutMs (0 when closed).
  size_t ReadData(uint8_t* buffer, size_t n, uint32_t timeoutMs);
  size_t BytesWaiting();
  void DiscardInput();
  void DiscardOutput();

  // Nothing when n is 0 or data is null. Discards input first; write results are not
  // examined (a frame either reaches the other side or its reply times out).
  void SendFrame(const uint8_t* data, size_t n);
  void SendFrame(const std::vector<uint8_t>& payload) { SendFrame(payload.data(), payload.size()); }
  // Receives one frame into buffer (which must hold kMaxFramePayload bytes). True with
  // length set when the whole frame arrived with a correct XOR and end byte.
  bool ReceiveFrame(uint8_t* buffer, size_t& length);

  // What ended a wait for a port event.
  enum class Event { Received, Woken, Failed };
  // Waits without a time limit until a byte is waiting (Received), wakeFd becomes
  // readable (Woken) or the port cannot be waited on: closed, hung up (Failed).
  Event WaitEvent(int wakeFd);

  // ---- Port
  bool IsOpen() const override;
  bool HungUp() const override;
  uint32_t Quirks() const override;
  IoResult Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs = 0) override;
  IoResult Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) override;
  bool PurgeInput() override;
  bool DrainOutput(uint32_t timeoutMs) override;
  size_t InputQueued() const override;
  Result SetLine(const LineSettings& settings) override;
  bool SetDtr(bool on) override;
  bool SetRts(bool on) override;
  void SetStopToken(StopToken token) override;
  StopToken GetStopToken() const override { return stop_; }

 private:
  std::unique_ptr<SerialDevice> device_;
  StopToken stop_;
  Result lastOpen_;
  uint32_t baud_ = 0;  // as configured; 0: unknown (no line time added)
};

// The frame around a payload (02, length low byte first, payload, XOR, 03). Empty for
// an empty payload or one longer than a 2-byte length can name.
std::vector<uint8_t> BuildFrame(const uint8_t* data, size_t n);

}  // namespace ol
