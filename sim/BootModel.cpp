/*
 * Simulates the device's boot side of a download on a SimPort. ServeOne handles one download: a
 * 'P' handshake, the PC echoing a 32-byte block, a 16-byte block answered by 0x06, the kind
 * letter, then frames up to an end frame. Failed and completed programs are recorded under mu_ for
 * Programs to return. Options are copied under mu_ at the start of ServeOne and SelfCheck, so
 * SetOptions takes effect at the next download. Run repeats ServeOne until the stop flag is set.
 */
#include "sim/BootModel.h"

#include "sim/BootFixtures.h"

namespace ol::sim {

BootResponder::BootResponder(SimPort& port, BootModelOptions options, FaultFn fault)
    : port_(port), fault_(std::move(fault)), options_(options) {}

void BootResponder::SetOptions(const BootModelOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  options_ = options;
}

std::vector<BootProgramRecord> BootResponder::Programs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return programs_;
}

void BootResponder::Record(BootProgramRecord rec) {
  std::lock_guard<std::mutex> lock(mu_);
  programs_.push_back(std::move(rec));
}

bool BootResponder::ServeOne(const std::atomic<bool>& stop, bool* reset) {
  BootModelOptions opt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opt = options_;
  }
  // Character handshake.
  int ignored = 0;
  auto waitStart = SimPort::Clock::now();
  for (;;) {
    if (stop.load()) return false;
    // Past the idle limit ServeOne returns true, so Run starts afresh with the current options.
    if (opt.idleLimitMs > 0 && SimPort::Clock::now() - waitStart > std::chrono::milliseconds(opt.idleLimitMs))
      return true;
    uint8_t b = 0;
    long n = port_.ReadByte(b, 200);
    // A negative count is a port failure; false lets Run check for an unplug.
    if (n < 0) return false;
    if (n == 1 && opt.resetByte >= 0 && b == opt.resetByte) {
      if (reset) *reset = true;
      return true;
    }
    if (n == 0 || b != 'P') continue;
    // answerAfter makes the model ignore that many 'P' bytes first; for example, 2 answers the
    // third.
    if (ignored < opt.answerAfter) {
      ++ignored;
      continue;
    }
    break;
  }
  port_.DiscardInput();  // 'P' bytes that crossed our answer
  if (!port_.WriteByte('P')) return false;

  BootProgramRecord rec;
  // Records the partial program with its reason; true keeps Run serving unless it is stopping or
  // the port is unplugged.
  auto fail = [&](const std::string& why) {
    rec.error = why;
    Record(rec);
    return !stop.load() && !port_.Unplugged();
  };
  std::vector<uint8_t> block32 = SeededBytes(32, 32);
  if (!port_.Write(block32)) return false;
  uint8_t echo[64];
  if (port_.ReadExact(echo, 32, 3000) != 32) return fail("no echo of the 32-byte block");
  if (!std::equal(block32.begin(), block32.end(), echo)) return fail("echo differs from the 32-byte block");
  if (!port_.Write(SeededBytes(16, 16))) return false;
  uint8_t b = 0;
  if (port_.ReadExact(&b, 1, 5000) != 1 || b != 0x06) return fail("no 0x06 after the 16-byte block");
  if (port_.ReadExact(&b, 1, 3000) != 1) return fail("no kind letter");
  rec.kind = static_cast<char>(b);
  // With answerX the model sends 'X', expects it echoed, then sends 64 bytes starting with the
  // kind letter; otherwise it just echoes the letter.
  if (opt.answerX) {
    if (!port_.WriteByte('X')) return false;
    uint8_t x = 0;
    if (port_.ReadExact(&x, 1, 3000) != 1 || x != 'X') return fail("'X' not echoed");
    std::vector<uint8_t> block64 = SeededBytes(64, 64);
    block64[0] = b;
    if (!port_.Write(block64)) return false;
  } else if (!port_.WriteByte(b)) {
    return false;
  }
  if (b == 'F') {
    std::vector<uint8_t> ident = SeededBytes(32, 22);
    // When fault_ reports "wrong-identity" the word is one more than the option, and it is written
    // low byte first at 22 and 23.
    uint16_t word = static_cast<uint16_t>(opt.filesysIdentity + (fault_("wrong-identity") ? 1 : 0));
    ident[22] = static_cast<uint8_t>(word);
    ident[23] = static_cast<uint8_t>(word >> 8);
    if (!port_.Write(ident)) return false;
  }

  // Frames.
  for (size_t frame = 1;; ++frame) {
    uint8_t head[3];
    long n = port_.ReadExact(head, 1, 8000);
    if (n != 1) return n < 0 ? false : fail("no next frame");
    if (head[0] != 0x02) return fail("frame does not start with 0x02");
    if (port_.ReadExact(head + 1, 2, 3000) != 2) return fail("frame length cut");
    // Big-endian length: bytes 0x01 0x00 give 256.
    size_t len = static_cast<size_t>(head[1] << 8 | head[2]);
    if (len == 0 || len > 4096) return fail("frame length " + std::to_string(len));
    std::vector<uint8_t> data(len + 2);
    if (port_.ReadExact(data.data(), len + 2, 5000) != static_cast<long>(len + 2)) return fail("frame cut");
    uint8_t check = 0;
    // The check byte is the XOR of the data bytes only, not of the header or end byte.
    for (size_t i = 0; i < len; ++i) check ^= data[i];
    uint8_t end = data[len + 1];
    if (check != data[len]) return fail("frame " + std::to_string(frame) + " check byte wrong");
    if (end != 0x17 && end != 0x03) return fail("frame end byte wrong");
    rec.data.insert(rec.data.end(), data.begin(), data.begin() + static_cast<long>(len));
    rec.frameSizes.push_back(len);
    rec.endBytes.push_back(end);
    // fault_ returns a frame number; when it matches this frame the model never answers it.
    if (fault_("silent-frame") == static_cast<long>(frame)) return fail("frame left unanswered");
    bool nak = fault_("nak-frame") == static_cast<long>(frame);
    if (end == 0x03 && !nak) {
      // Recorded before the answer, so whoever waits for the answer finds the program.
      rec.complete = true;
      Record(rec);
    }
    // 0x05 accepts the frame; 0x15 rejects it and ends the download.
    if (!port_.WriteByte(nak ? 0x15 : 0x05)) return false;
    if (nak) return fail("frame answered 0x15");
    if (end == 0x03) break;
  }
  // A control program ('C') with a non-negative selfCheckResult goes on to the self-check.
  if (rec.kind == 'C' && opt.selfCheckResult >= 0) return SelfCheck(stop);
  return true;
}

bool BootResponder::SelfCheck(const std::atomic<bool>& stop) {
  BootModelOptions opt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opt = options_;
  }
  // The program restarts, greets the PC (again every 2 s until asked) and answers 0xA0.
  if (!port_.Sleep(opt.greetDelayMs)) return false;
  const uint8_t greeting[] = {'T', 'E', 'S', 'T', '\r', '\n'};
  // Up to 10 rounds of 2 s each, made of 20 polls of 100 ms, so about 20 s before giving up.
  for (int round = 0; round < 10 && !stop.load(); ++round) {
    if (!port_.Write(greeting, sizeof(greeting))) return false;
    for (int waited = 0; waited < 2000; waited += 100) {
      uint8_t b = 0;
      long n = port_.ReadByte(b, 100);
      if (n < 0) return false;
      if (n == 1 && b == 0xA0) {
        // The result goes out low byte first.
        uint8_t answer[2] = {static_cast<uint8_t>(opt.selfCheckResult), static_cast<uint8_t>(opt.selfCheckResult >> 8)};
        selfChecks_.fetch_add(1);
        return port_.Write(answer, 2);
      }
    }
  }
  // Greetings that were never answered still return true unless a stop was requested.
  return !stop.load();
}

BootModel::BootModel(SimPortOptions port, BootModelOptions options)
    : SimModel(std::move(port)), responder_(Port(), options, [this](const char* name) { return Fault(name); }) {}

BootModel::~BootModel() { Stop(); }

void BootModel::Run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // False means a stop or a port failure; an unplugged port is waited on before serving again,
    // and otherwise ServeOne is retried at once.
    if (!responder_.ServeOne(stop)) {
      if (stop.load()) return;
      if (Port().Unplugged()) Port().WaitPlugged(-1);
    }
  }
}

}  // namespace ol::sim
