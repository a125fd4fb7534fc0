/*
 * Gives result codes their short English names and maps errno values to codes. An errno value that
 * is not named here becomes Io.
 */
#include "platform/Result.h"

#include <cerrno>

namespace ol {

const char* RcName(Rc code) {
  switch (code) {
    case Rc::Ok: return "ok";
    case Rc::Timeout: return "time-out";
    case Rc::Stopped: return "stopped";
    case Rc::HungUp: return "device gone";
    case Rc::NotOpen: return "port not open";
    case Rc::NotFound: return "not found";
    case Rc::PermissionDenied: return "permission denied";
    case Rc::Busy: return "busy";
    case Rc::InvalidArgument: return "invalid argument";
    case Rc::Protocol: return "protocol error";
    case Rc::Io: return "I/O error";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

Rc RcFromErrno(int err) {
  switch (err) {
    case 0: return Rc::Ok;
    case EACCES:
    case EPERM: return Rc::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO: return Rc::NotFound;
    case EBUSY:
    // On Linux EWOULDBLOCK equals EAGAIN, so a would-block from a non-blocking call also reads as
    // Busy.
    case EWOULDBLOCK: return Rc::Busy;
    case ETIMEDOUT: return Rc::Timeout;
    case EIO:
    case EPIPE: return Rc::HungUp;
    case EINVAL: return Rc::InvalidArgument;
    default: return Rc::Io;
  }
}

}  // namespace ol
