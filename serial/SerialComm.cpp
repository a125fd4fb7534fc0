#include "serial/SerialComm.h"

#include <algorithm>

#include "platform/PortTable.h"

namespace ol {
namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// Total time-out in milliseconds of a read or write of count bytes (multiplier per byte
// plus constant), saturated. Windows treats 0 and 0 as "no total time-out".
uint64_t TotalMs(uint32_t multiplier, uint32_t constant, uint32_t count) {
  return static_cast<uint64_t>(multiplier) * count + constant;
}

}  // namespace

SerialComm::SerialComm() {
  createFlags = 0x40000000;  // overlapped I/O, as every owner sets it
  autoStartMonitor = 0;
  Init();
}

SerialComm::~SerialComm() {
  if (device_.IsOpen()) Purge(PURGE_TXABORT | PURGE_TXCLEAR);
  device_.Close();
  Uninit();
}

void SerialComm::Init() {
  // A port still open is closed rather than forgotten with its descriptor.
  device_.Close();
  deviceName.clear();
  dcb = Dcb{};
  dcb.dcbLength = 28;
  timeouts = CommTimeouts{};
  portTimeouts_ = CommTimeouts{};
  receiveThreshold = 0;
  eventMask = 0x1FD;
  portEventMask_ = 0;
  portNumber = 0;
  monitorRunning = 0;
}

void SerialComm::Uninit() {
  // The original released its three overlapped events and its lock here; this class
  // waits with poll() on the descriptor and holds neither.
}

int SerialComm::Open() {
  if (device_.IsOpen()) Close();
  lastOpen_ = Result::Success();
  const std::string path = ResolvePort(deviceName);
  if (path.empty()) {
    lastOpen_ = Result(Rc::NotFound, "no device for " + deviceName);
    return 0;
  }
  if (!device_.Open(path)) {
    const Rc code = RcFromErrno(device_.LastOpenErrno());
    lastOpen_ = Result(code, code == Rc::PermissionDenied ? std::string(kTextPortPermission) : device_.LastError());
    lastOpen_.AddContext(path);
    return 0;
  }
  device_.SetWakeFd(stop_.WakeFd());
  portTimeouts_ = CommTimeouts{};
  portEventMask_ = 0;
  // autoStartMonitor: the monitor thread is not provided (see the header); no caller sets it.
  return 1;
}

int SerialComm::Setup() {
  if (!device_.IsOpen()) return 0;
  // Driver queue sizes (4096 each way) have no Linux equivalent: the tty layer sizes its own.
  timeouts = portTimeouts_;
  timeouts.readIntervalTimeout = 0;
  timeouts.readTotalTimeoutMultiplier = 1;
  timeouts.readTotalTimeoutConstant = 1000;
  timeouts.writeTotalTimeoutMultiplier = 1;
  timeouts.writeTotalTimeoutConstant = 1000;
  if (!WriteTimeouts()) return 0;
  return Purge(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void SerialComm::Close() {
  if (!device_.IsOpen()) return;
  Purge(PURGE_TXABORT | PURGE_TXCLEAR);
  device_.Close();
}

bool SerialComm::WriteTimeouts() {
  if (!device_.IsOpen()) return false;
  portTimeouts_ = timeouts;
  ++timeoutWrites_;
  return true;
}

int SerialComm::ReadData(void* buffer, uint32_t count, uint32_t timeoutMs) {
  if (!device_.IsOpen()) return 0;
  if (timeouts.readTotalTimeoutConstant != timeoutMs) {
    timeouts.readTotalTimeoutConstant = timeoutMs;
    if (!WriteTimeouts()) return 0;
  }
  if (count == 0 || buffer == nullptr) return 0;
  const CommTimeouts& t = portTimeouts_;
  auto* buf = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  if (t.readIntervalTimeout == kNoTimeout && t.readTotalTimeoutMultiplier == 0 &&
      t.readTotalTimeoutConstant == 0) {
    got = device_.Read(buf, count, 0);  // only what has already arrived
  } else if (t.readIntervalTimeout == kNoTimeout && t.readTotalTimeoutMultiplier == kNoTimeout) {
    // Returns as soon as anything arrives, else after the constant.
    got = device_.Read(buf, 1, t.readTotalTimeoutConstant);
    if (got == 1) got += device_.Read(buf + 1, count - 1, 0);
  } else {
    uint64_t total = TotalMs(t.readTotalTimeoutMultiplier, t.readTotalTimeoutConstant, count);
    // 0 and 0 mean "until count bytes": bounded here all the same, by the longest wait
    // a 32-bit time-out can name, and a hung-up device still ends it at once.
    if (total == 0) total = kNoTimeout;
    total = std::min<uint64_t>(total, kNoTimeout);
    const uint32_t interval = t.readIntervalTimeout == kNoTimeout ? 0 : t.readIntervalTimeout;
    got = device_.Read(buf, count, static_cast<uint32_t>(total), interval);
  }
  if (got < count) device_.ClearError();
  return static_cast<int>(got);
}

int SerialComm::WriteData(const void* buffer, uint32_t count) {
  if (!device_.IsOpen()) return 0;
  if (device_.ClearError() != 0) Purge(PURGE_TXABORT | PURGE_TXCLEAR);
  if (count == 0 || buffer == nullptr) return 0;
  uint64_t total = TotalMs(portTimeouts_.writeTotalTimeoutMultiplier,
                           portTimeouts_.writeTotalTimeoutConstant, count);
  if (total == 0) total = kNoTimeout;
  total = std::min<uint64_t>(total, kNoTimeout);
  const size_t put = device_.Write(static_cast<const uint8_t*>(buffer), count,
                                   static_cast<uint32_t>(total));
  if (put < count) device_.ClearError();
  return static_cast<int>(put);
}

int SerialComm::SetCommMask(uint32_t mask) {
  if (!device_.IsOpen()) return 0;
  portEventMask_ = mask;
  return 1;
}

int SerialComm::GetCommState(Dcb& out) {
  if (!device_.IsOpen()) return 0;
  LineSettings s;
  if (!device_.GetLine(s)) return 0;
  out.dcbLength = 28;
  out.baudRate = s.baud;
  out.byteSize = s.dataBits;
  out.parity = static_cast<uint8_t>(s.parity);
  out.stopBits = static_cast<uint8_t>(s.stopBits);
  return 1;
}

int SerialComm::SetCommState(const Dcb& in) {
  if (!device_.IsOpen()) return 0;
  if (in.parity > SPACEPARITY || in.stopBits > TWOSTOPBITS) return 0;
  LineSettings s;
  s.baud = in.baudRate;
  s.dataBits = in.byteSize;
  s.parity = static_cast<Parity>(in.parity);
  s.stopBits = static_cast<StopBits>(in.stopBits);
  return device_.SetLine(s) ? 1 : 0;
}

int SerialComm::SetLine(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits) {
  if (!SetCommMask(eventMask)) return 0;
  if (!GetCommState(dcb)) return 0;
  dcb.baudRate = baud;
  dcb.byteSize = byteSize;
  dcb.parity = parity;
  dcb.stopBits = stopBits;
  return SetCommState(dcb);
}

int SerialComm::Purge(uint32_t flags) {
  if (!device_.IsOpen()) return 0;
  bool ok = true;
  if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) ok = device_.PurgeInput() && ok;
  // Output side: writes here complete before they return, so nothing written is dropped.
  if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) ok = device_.PurgeOutput() && ok;
  return ok ? 1 : 0;
}

bool SerialComm::SetDtr(bool on) {
  if (!device_.IsOpen()) return false;
  return device_.SetDtr(on);
}

bool SerialComm::SetRts(bool on) {
  if (!device_.IsOpen()) return false;
  return device_.SetRts(on);
}

uint32_t SerialComm::Quirks() const {
  uint32_t q = 0;
  if (device_.NoModemLines()) q |= kNoModemLines;
  // A pseudo-terminal (no modem lines) forces 8 data bits without parity.
  if (device_.NoModemLines()) q |= kNoParity;
  return q;
}

IoResult SerialComm::Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs) {
  IoResult r;
  if (!device_.IsOpen()) {
    r.code = Rc::NotOpen;
    return r;
  }
  r.count = device_.Read(buf, n, totalTimeoutMs, intervalMs);
  if (r.count < n) {
    if (device_.LastReadStopped()) r.code = Rc::Stopped;
    else if (device_.HungUp()) r.code = Rc::HungUp;
    else r.code = Rc::Timeout;
  }
  return r;
}

IoResult SerialComm::Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) {
  IoResult r;
  if (!device_.IsOpen()) {
    r.code = Rc::NotOpen;
    return r;
  }
  r.count = device_.Write(buf, n, totalTimeoutMs);
  if (r.count < n) r.code = device_.HungUp() ? Rc::HungUp : Rc::Timeout;
  return r;
}

bool SerialComm::PurgeInput() { return device_.IsOpen() && device_.PurgeInput(); }

bool SerialComm::DrainOutput(uint32_t) {
  // Writes wait until their bytes have left the driver's queue before they return.
  return device_.IsOpen() && device_.PurgeOutput();
}

Result SerialComm::SetLine(const LineSettings& settings) {
  if (!device_.IsOpen()) return Result(Rc::NotOpen);
  if (!device_.SetLine(settings)) return Result(Rc::InvalidArgument, device_.LastError());
  return Result::Success();
}

void SerialComm::SetStopToken(StopToken token) {
  stop_ = std::move(token);
  device_.SetWakeFd(stop_.WakeFd());
}

void SerialComm::SetPort(int number) {
  portNumber = number;
  deviceName = "\\\\.\\COM" + std::to_string(number);
}

void SerialComm::SetDevicePath(const std::string& path) {
  deviceName = path;
  portNumber = ComNumberForDevice(path);
}

}  // namespace ol
