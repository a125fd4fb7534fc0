// One small result type for port and protocol calls: a code and the system's detail.
//
// Codes say what kind of failure it was (so callers can tell a time-out from a stop
// request or a pulled device); detail keeps the operating system's or device's own words.
// Context is prepended as the result travels up ("open COM3: permission denied ...").
#pragma once

#include <string>
#include <utility>

namespace ol {

enum class Rc {
  Ok = 0,
  Timeout,           // the device did not answer in time
  Stopped,           // the operator's stop request ended a wait
  HungUp,            // the device went away (USB pulled, pty closed)
  NotOpen,           // the port is not open
  NotFound,          // no such port or file
  PermissionDenied,  // the port or file may not be opened by this user
  Busy,              // another program holds the port
  InvalidArgument,   // refused before anything was touched
  Protocol,          // the device answered something the protocol does not allow
  Io,                // any other system error
};

struct Result {
  Rc code = Rc::Ok;
  std::string detail;

  Result() = default;
  Result(Rc c, std::string d = {}) : code(c), detail(std::move(d)) {}
  static Result Success() { return {}; }

  bool ok() const { return code == Rc::Ok; }
  explicit operator bool() const { return ok(); }
  // "context: detail" (or just context when there is no detail yet).
  Result& AddContext(const std::string& context) {
    detail = detail.empty() ? context : context + ": " + detail;
    return *this;
  }
};

// A short English name of the code ("time-out", "stopped", ...).
const char* RcName(Rc code);
// Maps an errno value to a code.
Rc RcFromErrno(int err);
// The plain advice for an operator when a port cannot be opened for lack of permission.
inline constexpr const char* kTextPortPermission =
    "permission denied: join the dialout group (sudo usermod -aG dialout $USER) and log in again";

}  // namespace ol
