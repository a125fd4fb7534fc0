/*
 * Runs the EEPROM loader on the simulated port. Run sends a prompt, then waits one prompt interval
 * for an 'S'; ReceiveMessage reads the rest of the frame, checks it and may answer. Every message
 * that started, good or broken, becomes one EepromRecord through Keep. Records, Prompts and
 * WaitForRecords read that state from other threads under mu_, and changed_ wakes any waiter after
 * each new record.
 */
#include "sim/EepromModel.h"

namespace ol::sim {

namespace {
constexpr uint8_t kPrompt = '@';
constexpr uint8_t kStart = 'S';
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kGood = 0x05;
}  // namespace

EepromModel::EepromModel(SimPortOptions port, EepromOptions options)
    : SimModel(std::move(port)), options_(options) {}

EepromModel::~EepromModel() { Stop(); }

std::vector<EepromRecord> EepromModel::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Counts every record, failed ones too, so it returns true once n messages of any outcome have
// been kept, and false if the timeout passes first.
bool EepromModel::WaitForRecords(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= n; });
}

size_t EepromModel::Prompts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prompts_;
}

void EepromModel::Keep(EepromRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
  changed_.notify_all();
}

void EepromModel::Run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // An unplugged port has no tool on the other end, so the loop blocks until it is plugged again
    // instead of prompting into nothing.
    if (Port().Unplugged()) {
      Port().WaitPlugged(-1);
      continue;
    }
    if (Fault(kFaultSilent) == 0) {
      // A prompt the tool does not read stays in the pty; when it does not take
      // the byte at all, skip this prompt rather than block.
      if (Port().WriteByte(kPrompt, 50)) {
        std::lock_guard<std::mutex> lock(mu_);
        ++prompts_;
      }
    }
    // Wait one prompt interval for the message to start; other bytes are ignored.
    auto until = SimPort::Clock::now() + std::chrono::milliseconds(options_.promptIntervalMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SimPort::Clock::now()).count();
      if (left <= 0) break;
      uint8_t b;
      // A result of zero or less means nothing arrived within the time left, so this prompt round
      // ends and the next prompt is sent.
      long r = Port().ReadByte(b, static_cast<int>(left));
      if (r <= 0) break;
      if (b == kStart) {
        ReceiveMessage();
        break;
      }
    }
  }
}

void EepromModel::ReceiveMessage() {
  EepromRecord rec;
  const int gap = static_cast<int>(options_.byteTimeoutMs);
  uint8_t head[3];
  if (Port().ReadExact(head, 3, gap) != 3) {
    rec.error = "message broke off after 'S'";
    Keep(std::move(rec));
    return;
  }
  // The length is read big-endian before the 0x02 check, so even a record refused for a missing
  // 0x02 shows what length was announced. For example, 0x01 0x00 gives 256.
  rec.length = static_cast<uint16_t>((head[1] << 8) | head[2]);
  if (head[0] != kStx) {
    rec.error = "no 0x02 after 'S'";
    Keep(std::move(rec));
    return;
  }
  if (rec.length > options_.maxImage) {
    rec.error = "image of " + std::to_string(rec.length) + " bytes does not fit the EEPROM";
    Keep(std::move(rec));
    // Let the rest of the message go by before prompting again.
    uint8_t sink[512];
    // The drain ends only after 200 ms pass with no bytes, so the next prompt never lands in the
    // middle of the refused image.
    while (Port().ReadSome(sink, sizeof(sink), 200) > 0) {
    }
    return;
  }
  rec.image.resize(rec.length);
  // The allowed time grows by one millisecond per image byte. With the defaults, an image of 8192
  // bytes may take 1000 + 8192 ms.
  long got = Port().ReadExact(rec.image.data(), rec.length, gap + static_cast<int>(rec.length));
  if (got != rec.length) {
    rec.image.resize(got > 0 ? static_cast<size_t>(got) : 0);
    rec.error = "image broke off";
    Keep(std::move(rec));
    return;
  }
  uint8_t tail[2];
  if (Port().ReadExact(tail, 2, gap) != 2) {
    rec.error = "message broke off before its check byte";
    Keep(std::move(rec));
    return;
  }
  rec.check = tail[0];
  uint8_t x = 0;
  // The check byte is the XOR of the image bytes alone; the length and framing bytes are not
  // included. For example, image {0x12, 0x34} needs check 0x26.
  for (uint8_t b : rec.image) x ^= b;
  if (x != tail[0]) {
    rec.error = "check byte wrong";
  } else if (tail[1] != kEtx) {
    rec.error = "no 0x03 at the end";
  } else {
    rec.ok = true;
    long fault = Fault(kFaultAnswer);
    // Fault "answer": 0 sends 0x05, a negative value sends nothing, and any other value is sent
    // cut to its low 8 bits. rec.answer is set only when the write went through.
    if (fault >= 0) {
      uint8_t answer = fault == 0 ? kGood : static_cast<uint8_t>(fault);
      if (Port().WriteByte(answer)) rec.answer = answer;
    }
  }
  Keep(std::move(rec));
}

}  // namespace ol::sim
