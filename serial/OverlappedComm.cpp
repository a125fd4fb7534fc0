/*
 * Wraps a SerialDevice as a port that also speaks a framed protocol: STX, a little-endian 16-bit
 * length, the payload, an XOR byte from XorOf, then ETX. Open resolves a port name to a device
 * path and passes the opened device to Attach, which wires the stop token's eventfd into reads.
 * Configure then sets 8N1 at a baud rate and raises DTR and RTS. Close, run by Open, Attach, the
 * destructor and a failed Configure, releases the device.
 */
#include "serial/OverlappedComm.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/PortTable.h"

namespace ol {

namespace {
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr size_t kMaxLength16 = 0xFFFF;
}  // namespace

// Example: n = 300 (0x12C) gives length bytes 0x2C then 0x01 and a frame of 305 bytes; null, empty
// or over-65535-byte data gives an empty vector.
std::vector<uint8_t> BuildFrame(const uint8_t* data, size_t n) {
  if (data == nullptr || n == 0 || n > kMaxLength16) return {};
  std::vector<uint8_t> f;
  f.reserve(n + 5);
  f.push_back(kStx);
  f.push_back(static_cast<uint8_t>(n & 0xFF));
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.insert(f.end(), data, data + n);
  f.push_back(XorOf(data, n));
  f.push_back(kEtx);
  return f;
}

OverlappedComm::OverlappedComm() = default;

// The port is released with its object (the descriptor would otherwise be lost).
OverlappedComm::~OverlappedComm() { Close(); }

// The previous device is closed first; a device passed in but not open is closed here and nothing
// is attached.
bool OverlappedComm::Attach(std::unique_ptr<SerialDevice> device) {
  Close();
  if (!device || !device->IsOpen()) {
    if (device) device->Close();
    lastOpen_ = Result(Rc::NotOpen, "no open device to attach");
    return false;
  }
  device_ = std::move(device);
  // Driver queues of 8192 bytes each way and the event mask have no termios counterpart:
  // the tty layer sizes its own queues, and WaitEvent waits for received bytes.
  device_->SetWakeFd(stop_.WakeFd());
  lastOpen_ = Result::Success();
  return true;
}

bool OverlappedComm::Open(const std::string& portName) {
  Close();
  const std::string path = ResolvePort(portName);
  if (path.empty()) {
    lastOpen_ = Result(Rc::NotFound, "no device for " + portName);
    return false;
  }
  auto dev = std::make_unique<SerialDevice>();
  if (!dev->Open(path)) {
    const Rc code = RcFromErrno(dev->LastOpenErrno());
    // A permission failure gets the fixed permission text instead of the device's errno text; the
    // path is added as context either way.
    lastOpen_ = Result(code, code == Rc::PermissionDenied ? std::string(kTextPortPermission) : dev->LastError());
    lastOpen_.AddContext(path);
    return false;
  }
  return Attach(std::move(dev));
}

void OverlappedComm::Configure(uint32_t baud) {
  if (!IsOpen()) return;
  LineSettings s;
  // Any failure to read or apply the line closes the port, so IsOpen() afterwards tells whether
  // Configure worked.
  if (!device_->GetLine(s)) {
    Close();
    return;
  }
  s.baud = baud;
  s.dataBits = 8;
  s.parity = Parity::None;
  s.stopBits = StopBits::One;
  // SerialDevice opens without hardware flow control and keeps it off.
  if (!device_->SetLine(s)) {
    Close();
    return;
  }
  // Results are not checked; on a pty these calls report success as "not supported".
  device_->SetDtr(true);
  device_->SetRts(true);
  baud_ = baud;
}

void OverlappedComm::Close() {
  if (!device_) return;
  // No output flush: bytes a completed write handed over stay with the other side.
  device_->Close();
  device_.reset();
  baud_ = 0;
}

size_t OverlappedComm::WriteData(const uint8_t* data, size_t n) {
  if (!IsOpen()) return 0;
  // A reported line error aborts and clears the output queue; here that drops nothing,
  // since every earlier write has completed.
  if (device_->ClearError() != 0) DiscardOutput();
  if (data == nullptr || n == 0) return 0;
  uint64_t boundMs = kWriteTimeoutMs;
  // Adds the line time at 10 bits per byte, rounded up: n = 100 at 9600 baud adds (1000000 + 9599)
  // / 9600 = 105 ms.
  if (baud_ > 0) boundMs += (static_cast<uint64_t>(n) * 10 * 1000 + baud_ - 1) / baud_;
  const size_t put = device_->Write(data, n, static_cast<uint32_t>(std::min<uint64_t>(boundMs, 0xFFFFFFFFu)));
  // A partial write is reported as 0, not as the count handed over.
  return put == n ? n : 0;
}

bool OverlappedComm::WriteByte(uint8_t b) { return WriteData(&b, 1) == 1; }

size_t OverlappedComm::ReadData(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
  if (!IsOpen() || buffer == nullptr || n == 0) return 0;
  // Inter-byte gap T and total T: the total ends the read first.
  return device_->Read(buffer, n, timeoutMs, timeoutMs);
}

size_t OverlappedComm::BytesWaiting() {
  if (!IsOpen()) return 0;
  device_->ClearError();
  return device_->InputQueued();
}

void OverlappedComm::DiscardInput() {
  if (IsOpen()) device_->PurgeInput();
}

void OverlappedComm::DiscardOutput() {
  if (IsOpen()) device_->PurgeOutput();
}

void OverlappedComm::SendFrame(const uint8_t* data, size_t n) {
  if (data == nullptr || n == 0) return;
  if (n > kMaxLength16) return;  // a 2-byte length cannot name it; callers refuse earlier
  // Input received before this send is dropped, so a following ReceiveFrame starts with bytes that
  // arrive after it.
  DiscardInput();
  const uint8_t stx = kStx;
  WriteData(&stx, 1);
  const uint8_t len[2] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
  WriteData(len, 2);
  WriteData(data, n);
  const uint8_t tail[2] = {XorOf(data, n), kEtx};
  WriteData(tail, 2);
}

bool OverlappedComm::ReceiveFrame(uint8_t* buffer, size_t& length) {
  length = 0;
  if (buffer == nullptr) return false;
  DiscardOutput();
  uint8_t b = 0;
  // Waits up to 2000 ms for the first byte, which must be STX, then 300 ms for the length, 3000 ms
  // for the payload and 300 ms for the tail.
  if (ReadData(&b, 1, 2000) != 1 || b != kStx) return false;
  uint8_t len[2];
  if (ReadData(len, 2, 300) != 2) return false;
  const size_t n = len[0] | (static_cast<size_t>(len[1]) << 8);
  // Lengths above kMaxFramePayload are refused before any payload is read, so buffer must hold
  // kMaxFramePayload bytes.
  if (n > kMaxFramePayload) return false;
  if (ReadData(buffer, n, 3000) != n) return false;
  uint8_t tail[2];
  if (ReadData(tail, 2, 300) != 2) return false;
  // length stays 0 on every failure, including a wrong check byte or a missing ETX.
  if (tail[0] != XorOf(buffer, n) || tail[1] != kEtx) return false;
  length = n;
  return true;
}

OverlappedComm::Event OverlappedComm::WaitEvent(int wakeFd) {
  if (!IsOpen() || device_->HungUp()) return Event::Failed;
  for (;;) {
    pollfd p[2] = {{device_->Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // No time-out: only data, the wake descriptor or a device error ends the wait; with wakeFd -1
    // only the device is polled.
    const int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Event::Failed;
    }
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return Event::Woken;
    if (p[0].revents & POLLIN) return Event::Received;
    // POLLHUP, POLLERR or POLLNVAL without data: the device went away.
    return Event::Failed;
  }
}

// ---- Port

bool OverlappedComm::IsOpen() const { return device_ && device_->IsOpen(); }
bool OverlappedComm::HungUp() const { return device_ && device_->HungUp(); }

// A port found without modem lines (a pty) is also reported as having no parity.
uint32_t OverlappedComm::Quirks() const {
  if (!device_ || !device_->NoModemLines()) return 0;
  return kNoModemLines | kNoParity;
}

IoResult OverlappedComm::Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs) {
  IoResult r;
  if (!IsOpen()) {
    r.code = Rc::NotOpen;
    return r;
  }
  r.count = (buf == nullptr || n == 0) ? 0 : device_->Read(buf, n, totalTimeoutMs, intervalMs);
  if (r.count == n) return r;
  // A stop is reported before a hang-up, and both before a plain time-out; a full count, n = 0
  // included, keeps the default code.
  r.code = device_->LastReadStopped() ? Rc::Stopped : device_->HungUp() ? Rc::HungUp : Rc::Timeout;
  return r;
}

IoResult OverlappedComm::Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) {
  IoResult r;
  if (!IsOpen()) {
    r.code = Rc::NotOpen;
    return r;
  }
  r.count = (buf == nullptr || n == 0) ? 0 : device_->Write(buf, n, totalTimeoutMs);
  if (r.count != n) r.code = device_->HungUp() ? Rc::HungUp : Rc::Timeout;
  return r;
}

bool OverlappedComm::PurgeInput() { return IsOpen() && device_->PurgeInput(); }
// Nothing is waited for here: PurgeOutput discards nothing, and each Write already waited for the
// output queue to empty.
bool OverlappedComm::DrainOutput(uint32_t) { return IsOpen() && device_->PurgeOutput(); }
size_t OverlappedComm::InputQueued() const { return IsOpen() ? device_->InputQueued() : 0; }

Result OverlappedComm::SetLine(const LineSettings& settings) {
  if (!IsOpen()) return Result(Rc::NotOpen);
  if (!device_->SetLine(settings)) return Result(Rc::InvalidArgument, device_->LastError());
  return Result::Success();
}

bool OverlappedComm::SetDtr(bool on) { return IsOpen() && device_->SetDtr(on); }
bool OverlappedComm::SetRts(bool on) { return IsOpen() && device_->SetRts(on); }

void OverlappedComm::SetStopToken(StopToken token) {
  stop_ = std::move(token);
  // A token set while no device is attached is applied later by Attach.
  if (device_) device_->SetWakeFd(stop_.WakeFd());
}

}  // namespace ol
