/*
 * Plays the terminal side of the serial-number exchange. Run reads the tool's bytes one at a time
 * and counts each 'S'; it answers on the attempt chosen by answer-on and hands a following 0x02 to
 * ReceiveFrame. A byte equal to the switch frame's first byte goes to ReceiveSwitch instead. Every
 * frame, good or broken, becomes one SerialNoRecord added by Keep under mu_, which also wakes
 * WaitForRecords.
 */
#include "sim/SerialNoModel.h"

#include <array>
#include <cstring>

#include "sim/SimBytes.h"

namespace ol::sim {

namespace {
constexpr uint8_t kHandshake = 'S';
constexpr uint8_t kAck = 0x05;
// Each frame read uses this as its whole timeout, not per byte.
constexpr int kByteGapMs = 1000;  // the longest pause inside a frame
constexpr std::array<uint8_t, 18> kSwitch = {0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00,
                                             0xFF, 0x11, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x03};
constexpr std::array<uint8_t, 6> kSwitchReply = {0xF6, 0x00, 0x01, 0x00, 0x00, 0x03};
}  // namespace

SerialNoModel::SerialNoModel(SimPortOptions port) : SimModel(std::move(port)) {}

SerialNoModel::~SerialNoModel() { Stop(); }

std::vector<SerialNoRecord> SerialNoModel::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool SerialNoModel::WaitForRecords(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= n; });
}

int SerialNoModel::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

int SerialNoModel::Switches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return switches_;
}

void SerialNoModel::Keep(SerialNoRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
  changed_.notify_all();
}

void SerialNoModel::Run(const std::atomic<bool>& stop) {
  // Counts the 'S' bytes since the last frame, including unanswered ones. It is reset only after a
  // frame has been received.
  int attempts = 0;
  while (!stop.load()) {
    if (Port().Unplugged()) {
      Port().WaitPlugged(-1);
      continue;
    }
    uint8_t b = 0;
    if (Port().ReadByte(b, 200) <= 0) continue;
    // A switch frame can come between handshakes and leaves attempts unchanged.
    if (b == kSwitch[0]) {
      ReceiveSwitch();
      continue;
    }
    if (b != kHandshake) continue;
    ++attempts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++handshakes_;
    }
    long answerOn = Fault(kFaultAnswerOn);
    // With answer-on 3, the first two 'S' are counted without an answer and the third is answered.
    if (answerOn == 0) answerOn = 1;
    if (answerOn < 0 || attempts < answerOn) continue;
    if (!Port().WriteByte(kHandshake)) continue;
    // The frame follows; a further 'S' before it is another attempt.
    uint8_t first = 0;
    if (Port().ReadByte(first, kByteGapMs) <= 0) continue;
    // An 'S' repeated after the answer is answered again but is not added to attempts or
    // handshakes_.
    if (first == kHandshake) {
      Port().WriteByte(kHandshake);
      if (Port().ReadByte(first, kByteGapMs) <= 0) continue;
    }
    // Any other byte ends this try, but attempts keeps its count.
    if (first != 0x02) continue;
    ReceiveFrame(attempts);
    attempts = 0;
  }
}

void SerialNoModel::ReceiveFrame(int attempts) {
  SerialNoRecord rec;
  rec.attempts = attempts;
  uint8_t rest[36];
  const long got = Port().ReadExact(rest, sizeof rest, kByteGapMs);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  // The serial starts after the two header bytes, and a short read keeps what arrived.
  if (n > 2) rec.serial.assign(reinterpret_cast<const char*>(rest + 2), std::min<size_t>(n - 2, 32));
  if (n != sizeof rest) {
    // The count includes the leading 0x02, so 10 bytes read gives "after 11 bytes".
    rec.error = "frame broke off after " + std::to_string(n + 1) + " bytes";
    Keep(std::move(rec));
    return;
  }
  if (const char* wrong = SerialFrameFault(rest)) {
    rec.error = wrong;
  } else {
    rec.ok = true;
    const long delay = Fault(kFaultAckDelayMs);
    if (delay > 0) Port().Sleep(static_cast<int>(delay));
    const long fault = Fault(kFaultAck);
    // -1 sends nothing, 0 (unset) sends 0x05, and any other value sends its low byte. answer is
    // recorded only when the write succeeded.
    if (fault >= 0) {
      const uint8_t answer = fault == 0 ? kAck : static_cast<uint8_t>(fault);
      if (Port().WriteByte(answer)) rec.answer = answer;
    }
  }
  Keep(std::move(rec));
}

void SerialNoModel::ReceiveSwitch() {
  uint8_t rest[kSwitch.size() - 1];
  // The other 17 bytes must arrive within 200 ms and match exactly; otherwise nothing is counted
  // or answered.
  if (Port().ReadExact(rest, sizeof rest, 200) != static_cast<long>(sizeof rest)) return;
  if (std::memcmp(rest, kSwitch.data() + 1, sizeof rest) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++switches_;
  }
  // Values not listed fall to the full reply.
  switch (Fault(kFaultK420r)) {
    case 1:
      return;
    case 2:
      Port().Write(kSwitchReply.data(), 3);
      return;
    case 3: {
      const std::array<uint8_t, 6> other = {0xF6, 0x00, 0x01, 0x01, 0x01, 0x03};
      Port().Write(other.data(), other.size());
      return;
    }
    default:
      Port().Write(kSwitchReply.data(), kSwitchReply.size());
  }
}

}  // namespace ol::sim
