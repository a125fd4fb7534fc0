/*
 * Provides an eventfd-backed manual-reset stop event, an inotify watch that reports new
 * ttyUSB/ttyACM nodes in /dev and new COMn entries in the ports folder, and a check for the
 * cdc_acm driver. ArrivalWatch::Start must come before Wait. Wait queues every matching event of
 * one inotify read in pending_ and hands them out one per call, checking the stop event before
 * each. Stop, also run by Start and the destructor, closes the inotify descriptor and forgets
 * queued arrivals.
 */
#include "platform/UsbWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/Clock.h"
#include "platform/DataDir.h"

namespace ol {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

// prefix followed by one or more decimal digits and nothing else.
bool NumberedName(const char* name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // With prefix "ttyUSB": "ttyUSB12" matches, while "ttyUSB" (no digits) and "ttyUSB1a" do not.
  if (std::strncmp(name, prefix, n) != 0 || name[n] == '\0') return false;
  for (const char* p = name + n; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

// --- StopEvent -------------------------------------------------------------

StopEvent::StopEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopEvent::~StopEvent() {
  if (fd_ >= 0) close(fd_);
}

void StopEvent::Set() {
  const uint64_t one = 1;
  // The counter only grows; a full counter (never in practice) is still "set".
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void StopEvent::Reset() {
  uint64_t value = 0;
  // One read of the non-blocking eventfd zeroes the counter however many Sets came before; on an
  // unset event it fails with EAGAIN and the loop ends.
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool StopEvent::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool StopEvent::WaitMs(uint32_t ms) const {
  // The time left is recomputed after each EINTR, so signals cannot stretch the wait past ms.
  const uint64_t deadline = TickMs() + ms;
  for (;;) {
    const uint64_t now = TickMs();
    const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{fd_, POLLIN, 0};
    const int rc = poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc == 0) return false;
    // On any other poll failure the answer falls back to a zero-time check of the event.
    if (errno != EINTR) return IsSet();
  }
}

// --- ArrivalWatch ----------------------------------------------------------

ArrivalWatch::~ArrivalWatch() { Stop(); }

bool ArrivalWatch::Start() { return Start("/dev", PortsDirectory()); }

bool ArrivalWatch::Start(const std::string& devDir, const std::string& portsDir) {
  // Stop first, so a second Start closes the earlier inotify descriptor and drops arrivals from
  // the old watch.
  Stop();
  devDir_ = WithSlash(devDir);
  portsDir_ = WithSlash(portsDir);
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return false;
  // IN_MOVED_TO: a link made under a temporary name and renamed into place.
  const uint32_t mask = IN_CREATE | IN_MOVED_TO;
  devWatch_ = inotify_add_watch(inotifyFd_, devDir_.c_str(), mask | IN_ONLYDIR);
  // Created before the watch is added, since inotify_add_watch fails on a missing folder.
  MakeDirs(portsDir_);
  portsWatch_ = inotify_add_watch(inotifyFd_, portsDir_.c_str(), mask | IN_ONLYDIR);
  if (devWatch_ < 0 || portsWatch_ < 0) {
    Stop();
    return false;
  }
  return true;
}

void ArrivalWatch::Stop() {
  if (inotifyFd_ >= 0) close(inotifyFd_);  // also removes the watches
  pending_.clear();
  inotifyFd_ = devWatch_ = portsWatch_ = -1;
}

int ArrivalWatch::Wait(uint32_t timeoutMs, const StopEvent* stop, std::string& devicePath) {
  if (inotifyFd_ < 0) return 0;
  const uint64_t deadline = TickMs() + timeoutMs;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    // The stop is checked before the queue, so no queued arrival is reported once the stop is set.
    if (stop && stop->IsSet()) return -1;
    if (!pending_.empty()) {
      devicePath = pending_.front();
      pending_.pop_front();
      return 1;
    }
    const uint64_t now = TickMs();
    if (now >= deadline) return 0;
    // Without a stop event nfds is 1, so the -1 entry is never polled.
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    const int rc = poll(fds, stop ? 2 : 1, static_cast<int>(deadline - now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (rc == 0) return 0;
    // A stop seen in the same poll as inotify data takes precedence; that data stays unread.
    if (stop && (fds[1].revents & POLLIN)) return -1;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return 0;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) continue;  // EAGAIN after a spurious wake-up
    // One read may carry several arrivals: all are queued, the first is reported now.
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Each record is the fixed header plus len name bytes (padding included), so off moves on to
      // the next record.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Events without a name are skipped, and so are directories created in the watched folders.
      if (ev->len == 0 || (ev->mask & IN_ISDIR)) continue;
      const char* name = ev->name;
      if (ev->wd == devWatch_ && (NumberedName(name, "ttyUSB") || NumberedName(name, "ttyACM")))
        pending_.push_back(devDir_ + name);
      else if (ev->wd == portsWatch_ && NumberedName(name, "COM"))
        pending_.push_back(portsDir_ + name);
    }
  }
}

// --- USB CDC driver --------------------------------------------------------

bool IsUsbCdcDriverAvailableIn(const std::string& sysModuleDir, const std::string& modulesDir,
                               const std::string& release) {
  if (Exists(WithSlash(sysModuleDir) + "cdc_acm")) return true;  // loaded (or built in)
  const std::string base = WithSlash(modulesDir) + release + "/";
  std::ifstream builtin(base + "modules.builtin");
  for (std::string line; std::getline(builtin, line);)
    if (line.size() >= 11 && line.compare(line.size() - 11, 11, "/cdc-acm.ko") == 0) return true;
  // The module file is looked for uncompressed and with each of the three compressed suffixes.
  for (const char* ext : {"", ".xz", ".zst", ".gz"})
    if (Exists(base + "kernel/drivers/usb/class/cdc-acm.ko" + ext)) return true;
  return false;
}

bool IsUsbCdcDriverAvailable() {
  utsname u{};
  const std::string release = uname(&u) == 0 ? u.release : "";
  return IsUsbCdcDriverAvailableIn("/sys/module", "/lib/modules", release);
}

}  // namespace ol
