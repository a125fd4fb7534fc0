/*
 * Run waits for each board's power-on and then plays it with RunBoard: the start-up report, the
 * @START@ handshake, then the script's text, events and serial request. SendReport frames each
 * payload, waits for the acknowledgement and counts the result. SerialExchange carries out the
 * serial request. mu_ and changed_ link the model thread to PowerOn and the Wait methods. Every
 * board's record is appended to runs_, even when the board ended early.
 */
#include "sim/CoreBoardModel.h"

#include <cstring>

#include "platform/Gbk.h"
#include "serial/OverlappedComm.h"

namespace ol::sim {

namespace {

// These are the 9 bytes the tool must send back after each framed report.
constexpr uint8_t kAck[9] = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr size_t kSerialLength = 32;

// The value is written least significant byte first, so 2 gives 02 00 00 00.
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The serial is cut to 32 bytes, then filled with blanks. "CB0000000000" (12 bytes) gets 20
// blanks.
std::string Padded(const std::string& serial) {
  std::string s = serial.substr(0, kSerialLength);
  s.resize(kSerialLength, ' ');
  return s;
}

}  // namespace

// The payload is a 16-byte header (type 1, the step, two zero words) followed by the text with no
// terminator. Step -1 is written as FF FF FF FF.
std::vector<uint8_t> CoreBoardEventPayload(int32_t step, const std::string& text) {
  std::vector<uint8_t> p;
  PutLe32(p, 1);
  PutLe32(p, static_cast<uint32_t>(step));
  PutLe32(p, 0);
  PutLe32(p, 0);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

// The payload is a 16-byte header of type 2, the 32-byte serial and the start-up time, 52 bytes in
// all.
std::vector<uint8_t> CoreBoardStartupPayload(const std::string& serial, uint32_t ms) {
  std::vector<uint8_t> p;
  PutLe32(p, 2);
  PutLe32(p, 0);
  PutLe32(p, 0);
  PutLe32(p, 0);
  const std::string s = Padded(serial);
  p.insert(p.end(), s.begin(), s.end());
  PutLe32(p, ms);
  return p;
}

CoreBoardOptions DefaultCoreBoardOptions() {
  CoreBoardOptions o;
  o.serial = "CB0000000000";
  o.startupMs = 1005;
  // Texts are converted from UTF-8 to GBK, so the Chinese rows go out as GBK bytes.
  auto raw = [&](const std::string& utf8) { o.script.push_back({CoreBoardStep::Raw, 0, Utf8ToGbk(utf8)}); };
  auto event = [&](int32_t s, const std::string& utf8) {
    o.script.push_back({CoreBoardStep::Event, s, Utf8ToGbk(utf8)});
  };
  raw("Core board self-test V1.02\r\n");
  raw("内存检测中...\r\nSDRAM 32MB OK\r\n");
  o.script.push_back({CoreBoardStep::SerialRequest, 1, {}});
  event(3, "\r\nSerial number written");
  event(4, "\r\n内存测试通过");
  event(17, "\r\nPIN 12 open");
  event(5, "\r\nRTC OK");
  event(25, "\r\nSleep current 3.2mA");
  // This gives the rows "Info 28" to "Info 34", with "Info 30 HW V2.1" among them.
  for (int32_t s = 28; s <= 34; ++s) event(s, "\r\nInfo " + std::to_string(s) + (s == 30 ? " HW V2.1" : ""));
  event(26, "\r\n按键测试通过");  // the result of the last information row, on that row
  raw("Self-test complete\r\n");
  event(-1, "\r\nEND");
  return o;
}

CoreBoardModel::CoreBoardModel(SimPortOptions port, CoreBoardOptions options)
    : SimModel(std::move(port)), options_(std::move(options)) {}

CoreBoardModel::~CoreBoardModel() { Stop(); }

void CoreBoardModel::PowerOn() {
  std::lock_guard<std::mutex> lock(mu_);
  powerOn_ = true;
  changed_.notify_all();
}

std::vector<CoreBoardRun> CoreBoardModel::Runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

// Entries reach runs_ only once RunBoard has returned. A run counts here only if it sent S = -1 or
// recorded an error, so one abandoned on a stopped port with no error is not counted. The result
// is false on timeout.
bool CoreBoardModel::WaitForRuns(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t done = 0;
    for (const auto& r : runs_)
      if (r.finished || !r.errors.empty()) ++done;
    return done >= n;
  });
}

// The flag is set once the S = 1 report has been answered and is cleared at each board's power-on.
bool CoreBoardModel::WaitSerialRequested(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return serialRequested_; });
}

void CoreBoardModel::Run(const std::atomic<bool>& stop) {
  for (int board = 0; board < options_.boards && !stop.load(); ++board) {
    // Power-on: by PowerOn(), or by itself after autoPowerOnMs.
    const auto autoAt = SimPort::Clock::now() + std::chrono::milliseconds(options_.autoPowerOnMs);
    for (;;) {
      if (stop.load()) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (powerOn_) break;
      if (options_.autoPowerOnMs > 0 && SimPort::Clock::now() >= autoAt) break;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    {
      // A PowerOn that arrived early is used up here, so each further board needs a new call or
      // the automatic deadline.
      std::lock_guard<std::mutex> lock(mu_);
      powerOn_ = false;
      serialRequested_ = false;
    }
    CoreBoardRun run;
    RunBoard(run);
    std::lock_guard<std::mutex> lock(mu_);
    runs_.push_back(std::move(run));
    changed_.notify_all();
  }
}

// This returns false only when the write fails, the port stops or unplugs, or the gap's Sleep
// fails. A wrong or missing acknowledgement is only recorded. The input is then discarded so the
// next read starts clean.
bool CoreBoardModel::SendReport(const std::vector<uint8_t>& payload, CoreBoardRun& run) {
  const std::vector<uint8_t> frame = BuildFrame(payload.data(), payload.size());
  if (!Port().Write(frame)) {
    run.errors.push_back("the report could not be sent");
    return false;
  }
  ++run.reports;
  uint8_t ack[sizeof kAck];
  const long got = Port().ReadExact(ack, sizeof ack, static_cast<int>(options_.ackTimeoutMs));
  if (got < 0) return false;  // stopped or unplugged
  if (got == static_cast<long>(sizeof ack) && std::memcmp(ack, kAck, sizeof ack) == 0) {
    ++run.acks;
  } else {
    ++run.missingAcks;
    run.errors.push_back(got == static_cast<long>(sizeof ack) ? "wrong acknowledgement" : "no acknowledgement");
    Port().DiscardInput();
  }
  return Port().Sleep(static_cast<int>(options_.gapMs));
}

bool CoreBoardModel::SerialExchange(CoreBoardRun& run, std::string& serial) {
  // One deadline covers the whole exchange, retries included. When it passes, the error is
  // recorded but true lets the script go on. Bytes other than CR and 'S' are skipped, and the
  // ignore-handshake fault swallows the first N 'S' bytes.
  long ignore = Fault(kFaultIgnoreHandshake);
  const auto until = SimPort::Clock::now() + std::chrono::milliseconds(options_.serialWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SimPort::Clock::now()).count();
    if (left <= 0) {
      run.errors.push_back("no serial number within the wait");
      return true;
    }
    uint8_t b = 0;
    const long r = Port().ReadByte(b, static_cast<int>(left));
    if (r < 0) return false;
    if (r == 0) continue;
    if (b == 0x0D) {
      run.crReceived = true;
      return true;
    }
    if (b != 'S') continue;
    if (ignore > 0) {
      --ignore;
      continue;
    }
    if (!Port().WriteByte('S')) return false;
    // The frame is 37 bytes: 02 00 20, the 32 serial bytes, their XOR and 03.
    uint8_t frame[3 + kSerialLength + 2];
    const long got = Port().ReadExact(frame, sizeof frame, 1000);
    if (got < 0) return false;
    if (got != static_cast<long>(sizeof frame)) {
      // Another "S" of a retried handshake, or a frame cut short: wait for the next try.
      if (got > 0 && frame[0] == 'S') continue;
      run.errors.push_back("serial frame cut short");
      continue;
    }
    uint8_t x = 0;
    for (size_t i = 3; i < 3 + kSerialLength; ++i) x ^= frame[i];
    if (frame[0] != 0x02 || frame[1] != 0x00 || frame[2] != 0x20) {
      run.errors.push_back("serial frame head wrong");
      continue;
    }
    if (frame[3 + kSerialLength] != x || frame[4 + kSerialLength] != 0x03) {
      run.errors.push_back("serial frame check or end byte wrong");
      continue;
    }
    // The accepted serial replaces the board's serial, so a later serial request in the same
    // script reports it.
    serial.assign(reinterpret_cast<const char*>(frame + 3), kSerialLength);
    run.serials.push_back(serial);
    // A non-zero answer fault is sent instead of 0x05. Any value other than 0x05 keeps the
    // exchange waiting for another try under the same deadline, though the serial was already
    // recorded.
    const long answer = Fault(kFaultAnswer);
    if (!Port().WriteByte(answer != 0 ? static_cast<uint8_t>(answer) : 0x05)) return false;
    if (answer != 0 && answer != 0x05) continue;  // a refused serial: the operator tries again
    return true;
  }
}

bool CoreBoardModel::RunBoard(CoreBoardRun& run) {
  std::string serial = Padded(options_.serial);
  if (!SendReport(CoreBoardStartupPayload(serial, options_.startupMs), run)) return false;
  // With no-start set, startAnswered stays false and no error is added.
  if (Fault(kFaultNoStart) == 0) {
    static const uint8_t kStart[7] = {'@', 'S', 'T', 'A', 'R', 'T', '@'};
    if (!Port().Write(kStart, sizeof kStart)) return false;
    uint8_t back[7];
    const long got = Port().ReadExact(back, sizeof back, static_cast<int>(options_.ackTimeoutMs));
    if (got < 0) return false;
    // The answer must be exactly the seven bytes echoed back.
    run.startAnswered = got == 7 && std::memcmp(back, kStart, 7) == 0;
    if (!run.startAnswered) run.errors.push_back("no @START@ answer");
    if (!Port().Sleep(static_cast<int>(options_.gapMs))) return false;
  }
  for (const CoreBoardStep& s : options_.script) {
    switch (s.kind) {
      case CoreBoardStep::Raw:
        if (!Port().Write(reinterpret_cast<const uint8_t*>(s.text.data()), s.text.size())) return false;
        if (!Port().Sleep(static_cast<int>(options_.textGapMs))) return false;
        break;
      case CoreBoardStep::SerialRequest: {
        if (!SendReport(CoreBoardEventPayload(1, serial), run)) return false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          serialRequested_ = true;
          changed_.notify_all();
        }
        if (!SerialExchange(run, serial)) return false;
        break;
      }
      case CoreBoardStep::Event:
        if (!SendReport(CoreBoardEventPayload(s.step, s.text), run)) return false;
        // The run is marked finished once the END report was sent, even if its acknowledgement was
        // missing.
        if (s.step == -1) run.finished = true;
        break;
    }
  }
  return true;
}

}  // namespace ol::sim
