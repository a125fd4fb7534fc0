/*
 * Shares one State between a StopSource and all its tokens: an atomic flag plus an eventfd that
 * RequestStop makes readable, so pollers wake at once. Reset drains the eventfd and clears the
 * flag.
 */
#include "platform/StopToken.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ol {

struct StopToken::State {
  std::atomic<bool> stop{false};
  int fd = -1;
  // Non-blocking, so Reset never waits; if eventfd fails, fd stays -1 and only the flag carries
  // the stop.
  State() { fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

bool StopToken::StopRequested() const { return state_ && state_->stop.load(std::memory_order_acquire); }
int StopToken::WakeFd() const { return state_ ? state_->fd : -1; }

StopSource::StopSource() : state_(std::make_shared<StopToken::State>()) {}
StopSource::~StopSource() = default;

void StopSource::RequestStop() {
  // The flag is stored with release before the eventfd is written, so a reader woken by the
  // descriptor then sees it set.
  state_->stop.store(true, std::memory_order_release);
  if (state_->fd >= 0) {
    const uint64_t one = 1;
    ssize_t rc;
    do {
      rc = ::write(state_->fd, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
  }
}

void StopSource::Reset() {
  state_->stop.store(false, std::memory_order_release);
  if (state_->fd >= 0) {
    uint64_t v;
    ssize_t rc;
    do {
      // One read of a non-blocking eventfd zeroes its counter however many stops were requested;
      // with none pending it fails with EAGAIN and the loop ends.
      rc = ::read(state_->fd, &v, sizeof v);
    } while (rc < 0 && errno == EINTR);
  }
}

bool StopSource::StopRequested() const { return state_->stop.load(std::memory_order_acquire); }

}  // namespace ol
