/*
 * Plays the device side of the USB throughput test on the model's thread. A handshake loop answers
 * 'X' with 'P' until 'Q' arrives. Each later cycle reads a 4-byte header, records its length,
 * answers with two bytes and echoes back the block it read. Run writes lengths_ and exit_ under
 * mu_, and Lengths and GotExit read them under the same lock, so a test can poll while Run works.
 * Fault switches read through Fault change single cycles: a refusal, a delayed "OK" or a changed
 * first byte.
 */
#include "sim/UsbEchoModel.h"

#include <cstring>

#include "sim/SimBytes.h"

namespace ol::sim {

std::vector<uint32_t> UsbEchoModel::Lengths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lengths_;
}

bool UsbEchoModel::GotExit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_;
}

void UsbEchoModel::Run(const std::atomic<bool>& stop) {
  SimPort& port = Port();
  long ignored = 0;
  // Handshake.
  for (;;) {
    if (stop.load()) return;
    uint8_t b = 0;
    long r = port.ReadByte(b, 500);
    if (r == SimPort::kStopped || r == SimPort::kGone) return;
    if (r != 1) continue;
    if (b == 'X') {
      // With hs_after 2, the first two 'X' go unanswered and the third gets 'P'.
      if (ignored++ < Fault(kFaultHandshakeAfter)) continue;
      port.WriteByte('P');
    } else if (b == 'Q') {
      break;
    }
  }
  std::vector<uint8_t> block;
  long cycle = 0;
  while (!stop.load()) {
    uint8_t len[4];
    long r = port.ReadExact(len, 4, 500);
    if (r == SimPort::kStopped || r == SimPort::kGone) return;
    if (r < 4) continue;  // partial or nothing: wait for a fresh header
    if (std::memcmp(len, "EXIT", 4) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      exit_ = true;
      return;
    }
    ++cycle;
    const uint32_t n = Le32(len, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lengths_.push_back(n);
    }
    if (cycle == Fault(kFaultOverflowAt)) {
      port.Write(reinterpret_cast<const uint8_t*>("OV"), 2);
      continue;
    }
    if (cycle == Fault(kFaultNoOkAt)) {
      port.Write(reinterpret_cast<const uint8_t*>("NO"), 2);
      continue;
    }
    if (const long delay = Fault(kFaultOkDelayMs); delay > 0) port.Sleep(static_cast<int>(delay));
    port.Write(reinterpret_cast<const uint8_t*>("OK"), 2);
    if (n > 65536) continue;
    block.resize(n);
    r = port.ReadExact(block.data(), n, 3000);
    if (r == SimPort::kStopped || r == SimPort::kGone) return;
    if (r <= 0) continue;
    block.resize(static_cast<size_t>(r));
    long from = Fault(kFaultCorruptFrom);
    // With corrupt_from 3 and corrupt_count 2, cycles 3 and 4 echo their first byte inverted.
    if (from > 0 && cycle >= from && cycle < from + Fault(kFaultCorruptCount) && !block.empty()) block[0] ^= 0xFF;
    port.Write(block);
  }
}

}  // namespace ol::sim
