// The narrow port every protocol talks to.
//
// Protocol code (link layers, loaders, exchanges) receives a Port& from whoever runs the
// session and never looks for a port of its own. SerialComm implements it on a termios
// device; tests use ScriptedPort (in memory, no pty) for fast exchange tables.
//
// Reads are bounded and wake on the stop token: when the token given with SetStopToken
// is stopped, a waiting read returns at once with Rc::Stopped (whatever bytes arrived
// first are kept in the count). A stopped read is not a device time-out: callers must
// not log it, count it as an acknowledgement failure, or answer it on the line.
//
// Transport quirks are flags (Quirks()), never conditional compilation in protocols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Result.h"
#include "platform/SerialDevice.h"
#include "platform/StopToken.h"

namespace ol {

struct IoResult {
  size_t count = 0;  // bytes moved
  Rc code = Rc::Ok;  // Ok when count reached what was asked; else why it ended early
  bool ok() const { return code == Rc::Ok; }
};

class Port {
 public:
  // Transport quirks.
  enum Quirk : uint32_t {
    kNoModemLines = 1u << 0,  // DTR/RTS cannot be set (ptys, some USB bridges); calls succeed
    kNoParity = 1u << 1,      // parity settings are ignored or refused (ptys)
  };

  virtual ~Port() = default;

  virtual bool IsOpen() const = 0;
  // The device went away; every later read and write ends at once.
  virtual bool HungUp() const = 0;
  virtual uint32_t Quirks() const = 0;
  // Gives the device back (a run that owns its port ends with it closed). Harmless when
  // the port is not open.
  virtual void Close() = 0;

  // Reads up to n bytes; ends when n have arrived, at totalTimeoutMs (0: only what is
  // there), when intervalMs (> 0) passes after a byte without the next one, on hang-up,
  // or when the stop token is stopped.
  virtual IoResult Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs = 0) = 0;
  // Writes n bytes within totalTimeoutMs; the bytes are handed to the device when it returns.
  virtual IoResult Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) = 0;

  // Drops received bytes not yet read.
  virtual bool PurgeInput() = 0;
  // Waits (bounded) until written bytes have left; never drops bytes of a completed write.
  virtual bool DrainOutput(uint32_t timeoutMs) = 0;
  virtual size_t InputQueued() const = 0;

  virtual Result SetLine(const LineSettings& settings) = 0;
  virtual bool SetDtr(bool on) = 0;
  virtual bool SetRts(bool on) = 0;

  // The token whose stop wakes reads (a default token: never). Set by the session
  // owner before the session starts.
  virtual void SetStopToken(StopToken token) = 0;
  virtual StopToken GetStopToken() const = 0;
};

// Lets the waits of one exchange in flight run their course whatever the stop token says
// (an abort message's acknowledgement, the answer to an image just sent), and gives the
// port its token back afterwards. Only for waits the protocol bounds itself.
class StopTokenSetAside {
 public:
  explicit StopTokenSetAside(Port& port) : port_(port), saved_(port.GetStopToken()) { port_.SetStopToken({}); }
  ~StopTokenSetAside() { port_.SetStopToken(saved_); }
  StopTokenSetAside(const StopTokenSetAside&) = delete;
  StopTokenSetAside& operator=(const StopTokenSetAside&) = delete;

 private:
  Port& port_;
  StopToken saved_;
};

}  // namespace ol
