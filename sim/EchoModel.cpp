/*
 * Every chunk read is written back unchanged unless the silent fault is set. After an unplug it
 * waits for replugging, and it returns once stopped.
 */
#include "sim/EchoModel.h"

namespace ol::sim {

void EchoModel::Run(const std::atomic<bool>& stop) {
  uint8_t buf[1024];
  while (!stop.load()) {
    long n = Port().ReadSome(buf, sizeof(buf), 500);
    if (n == SimPort::kStopped) return;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);  // until replugged or stopped
      continue;
    }
    if (n > 0 && Fault(kFaultSilent) == 0) Port().Write(buf, static_cast<size_t>(n));
  }
}

}  // namespace ol::sim
