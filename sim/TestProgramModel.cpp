/*
 * Plays the terminal's scripted test program on the other end of a simulated port. Run walks the
 * script once; each request step writes an '@' word, checks the tool's echo, answers "OK" and then
 * reads and checks the tool's part, and every exchange ends in one Record appended by Keep.
 * Records, done_ and the condition variable share mu_, so Records, WaitForRecords, Done and
 * WaitDone can be called from a test thread while Run is working. After the last step done_ is set
 * and waiters are woken, and Run then idles until stop is raised.
 */
#include "sim/TestProgramModel.h"

#include <cstring>

#include "platform/Gbk.h"
#include "sim/SimBytes.h"

namespace ol::sim {

namespace {
constexpr int kReplyMs = 2000;      // how long the terminal waits for the tool's part
constexpr int kOperatorMs = 60000;  // a step the operator completes on another page
// Written after a good serial frame and at the start of each download block confirmation.
constexpr uint8_t kEnq = 0x05;
// Expected from the tool after the handshake, and sent back once the 32-byte header has arrived.
constexpr uint8_t kAck = 0x06;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Check byte used by every checked frame here: the XOR of the n bytes, so n = 0 gives 0.
uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}
}  // namespace

TestProgramModel::TestProgramModel(SimPortOptions port, std::vector<ScriptStep> script)
    : SimModel(std::move(port)), script_(std::move(script)) {}

TestProgramModel::~TestProgramModel() { Stop(); }

std::vector<TestProgramModel::ScriptStep> TestProgramModel::DemoScript() {
  return {{Step::Pause, "", 1000},       {Step::Text, "\r\n生产测试程序 V1.0\r\n"},
          {Step::SetTime, "", 0},        {Step::SetPhone, "", 0},
          {Step::DownIni, "", 0},        {Step::DownImg, "", 0},
          {Step::Kalv5Config, "", 0},    {Step::TestCom, "", 0},
          {Step::SetSerial, "", 0},      {Step::DownloadMenu, "", 60000},
          {Step::ConfigError, "", 0},    {Step::Text, "\r\n测试结束\r\n"}};
}

std::vector<TestProgramModel::Record> TestProgramModel::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// False if fewer than n records exist when timeoutMs runs out; records kept before the call count
// too.
bool TestProgramModel::WaitForRecords(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= n; });
}

bool TestProgramModel::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool TestProgramModel::WaitDone(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_; });
}

void TestProgramModel::Keep(Record rec) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(rec));
  changed_.notify_all();
}

// Text goes out converted to GBK; the result is only whether the port write succeeded.
bool TestProgramModel::Say(const std::string& utf8) { return Port().Write(Bytes(Utf8ToGbk(utf8))); }

// Writes '@' and the word, takes the tool's echo of it and answers "OK".
bool TestProgramModel::Request(const char* word, Record& rec) {
  rec.what = word;
  const std::string request = std::string("@") + word;
  if (!Port().Write(Bytes(request))) return false;
  std::vector<uint8_t> echo(request.size());
  // The echo must match byte for byte, e.g. "@SetTime" means exactly 8 bytes read within kReplyMs.
  if (Port().ReadExact(echo.data(), echo.size(), kReplyMs) != static_cast<long>(echo.size()) ||
      echo != Bytes(request)) {
    rec.error = "the tool did not echo the request";
    return false;
  }
  // With the no-ok switch at 1 the step ends after "NO", and the tool's payload is never read.
  if (Fault(kFaultNoOk) == 1) {
    Port().Write(Bytes("NO"));
    rec.error = "no OK given";
    return false;
  }
  return Port().Write(Bytes("OK"));
}

void TestProgramModel::SetTime() {
  Record rec;
  if (Request("SetTime", rec)) {
    uint8_t b[15];
    // 15 bytes: 14 time bytes and then their XOR; only the 14 are kept.
    if (Port().ReadExact(b, 15, kReplyMs) == 15 && Xor(b, 14) == b[14]) {
      rec.ok = true;
      rec.data.assign(b, b + 14);
      Port().Write(Bytes("END"));
    } else {
      rec.error = "time text or check byte wrong";
      Port().Write(Bytes("ERR"));
    }
  }
  Keep(std::move(rec));
}

void TestProgramModel::FileRequest(const char* word) {
  Record rec;
  if (Request(word, rec)) {
    uint8_t len[2];
    // The two length bytes (low byte first) may take operator time; if they never come, the record
    // stays not ok and carries no error text.
    if (Port().ReadExact(len, 2, kOperatorMs) == 2) {
      // The length is the low 16 bits: take what comes until the line is quiet.
      std::vector<uint8_t> all;
      uint8_t buf[4096];
      for (;;) {
        // Each read waits at most 300 ms, so the file ends at the first quiet gap of that length.
        const long n = Port().ReadSome(buf, sizeof buf, 300);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
      }
      const size_t announced = static_cast<size_t>(len[0] | (len[1] << 8));
      // The last byte is the check byte, and only the payload length mod 65536 is compared: a
      // 70000-byte file sends length 4464, and 70001 bytes arrive, so 70000 % 65536 = 4464
      // matches. An empty read fails.
      if (!all.empty() && (all.size() - 1) % 65536 == announced && Xor(all.data(), all.size() - 1) == all.back()) {
        rec.ok = true;
        rec.data.assign(all.begin(), all.end() - 1);
        Port().Write(Bytes("END"));
      } else {
        rec.error = "length or check byte wrong";
        Port().Write(Bytes("ERR"));
      }
    }
  }
  Keep(std::move(rec));
}

void TestProgramModel::TestCom() {
  Record rec;
  if (Request("TESTCOM", rec)) {
    uint8_t answer[5];
    // Partial answers are kept in data, but ok needs all 5 bytes within 10 s.
    const long n = Port().ReadExact(answer, 5, 10000);
    if (n > 0) rec.data.assign(answer, answer + n);
    rec.ok = n == 5;
  }
  Keep(std::move(rec));
}

void TestProgramModel::SetSerial() {
  Record rec;
  rec.what = "SetSerial";
  if (Port().Write(Bytes("@SetSerial"))) {
    uint8_t b = 0;
    // The operator completes the serial number on its own page first.
    while (Port().ReadByte(b, kOperatorMs) == 1 && b != 'S') {
    }
    if (b == 'S' && Port().WriteByte('S')) {
      uint8_t first = 0;
      while (Port().ReadByte(first, kReplyMs) == 1 && first == 'S') Port().WriteByte('S');
      uint8_t rest[36];
      if (first == 0x02 && Port().ReadExact(rest, 36, kReplyMs) == 36 && !SerialFrameFault(rest)) {
        rec.ok = true;
        // Keeps the 32 bytes between the first two and the last two of the 36.
        rec.data.assign(rest + 2, rest + 34);
        Port().WriteByte(kEnq);
      } else {
        rec.error = "serial frame wrong";
      }
    }
  }
  Keep(std::move(rec));
}

void TestProgramModel::SetPhone() {
  Record rec;
  if (Request("SetPhoneNO", rec)) {
    uint8_t f[17];
    // f[0] is the number length (at most 15), f[1] the XOR of all 15 bytes f[2..16], so padding is
    // checked too; only f[0] bytes are kept.
    if (Port().ReadExact(f, 17, kReplyMs) == 17 && f[0] <= 15 && Xor(f + 2, 15) == f[1]) {
      rec.ok = true;
      rec.data.assign(f + 2, f + 2 + f[0]);
      Port().Write(Bytes("END"));
    } else {
      rec.error = "dial frame wrong";
      Port().Write(Bytes("ERR"));
    }
  }
  Keep(std::move(rec));
}

void TestProgramModel::Kalv5() {
  Record rec;
  if (Request("Q60SetConfig", rec)) {
    uint8_t head[3];
    if (Port().ReadExact(head, 3, kOperatorMs) == 3 && head[0] == 0x02) {
      // Count is low byte first; e.g. 02 03 00 means 3 values, then 5 more bytes: values, their
      // XOR, 0x03.
      const size_t count = static_cast<size_t>(head[1] | (head[2] << 8));
      std::vector<uint8_t> rest(count + 2);
      if (Port().ReadExact(rest.data(), rest.size(), kReplyMs) == static_cast<long>(rest.size()) &&
          Xor(rest.data(), count) == rest[count] && rest[count + 1] == 0x03) {
        rec.ok = true;
        rec.data.assign(rest.begin(), rest.begin() + static_cast<long>(count));
        Port().Write(Bytes("END"));
      } else {
        rec.error = "values frame wrong";
        Port().Write(Bytes("ERR"));
      }
    }
  }
  Keep(std::move(rec));
}

// Takes keys until '3' (then downloads) or '0', or until none comes for waitMs.
void TestProgramModel::DownloadOrExit(int waitMs) {
  uint8_t b = 0;
  // Any other key is ignored and restarts the wait.
  while (Port().ReadByte(b, waitMs) == 1) {
    if (b == '3') {
      Download();
      return;
    }
    if (b == '0') return;
  }
}

void TestProgramModel::Menu(int waitMs) {
  if (!Say("\r\n1:Test  0:Exit\r\n-Download Config (3)\r\n")) return;
  // A step ms of 0 or less falls back to the operator wait.
  DownloadOrExit(waitMs > 0 ? waitMs : kOperatorMs);
}

void TestProgramModel::ConfigError() {
  if (!Say("LOAD CONFIG ERROR!")) return;
  DownloadOrExit(kOperatorMs);
}

void TestProgramModel::Download() {
  Record rec;
  rec.what = "Download";
  // Every failure still leaves a Download record carrying its reason.
  auto fail = [&](const char* why) {
    rec.error = why;
    Keep(std::move(rec));
  };
  if (!Say("HandShaking...\r\n")) return fail("gone");
  uint8_t b = 0;
  // The tool must poll with 'P', which is answered with 0x55 before the hello.
  if (Port().ReadByte(b, kReplyMs) != 1 || b != 'P') return fail("no poll");
  Port().WriteByte(0x55);
  std::vector<uint8_t> hello = Bytes("V100");
  std::vector<uint8_t> id = {0x4F, 0x4C, 0x31};
  // The last identification byte but one is the XOR of the three before it, with its low bit
  // flipped when the bad-id switch is 1.
  id.push_back(static_cast<uint8_t>(Xor(id.data(), id.size()) ^ (Fault(kFaultBadId) == 1 ? 1 : 0)));
  id.push_back(0x03);
  hello.push_back(0x02);
  // The block length here is high byte first: 5 bytes gives 00 05.
  hello.push_back(static_cast<uint8_t>(id.size() >> 8));
  hello.push_back(static_cast<uint8_t>(id.size()));
  hello.insert(hello.end(), id.begin(), id.end());
  hello.push_back('F');
  // Free space goes out low byte first; the 1 << 20 default is sent as 00 00 10 00.
  const long space = Fault(kFaultFreeSpace) != 0 ? Fault(kFaultFreeSpace) : 1 << 20;
  for (int i = 0; i < 4; ++i) hello.push_back(static_cast<uint8_t>(static_cast<uint32_t>(space) >> (8 * i)));
  Port().Write(hello);
  if (Port().ReadByte(b, kReplyMs) != 1) return fail("no answer to the handshake");
  if (b == 0x15) return fail("NAK after the handshake");
  if (b != kAck) return fail("no ACK");
  uint8_t header[32];
  if (Port().ReadExact(header, 32, kReplyMs) != 32) return fail("no PCT header");
  Port().WriteByte(kAck);
  // Blocks are numbered from 1 in the confirmations; the loop ends only on an end byte of 0x03 or
  // on a failure.
  for (int block = 1;; ++block) {
    uint8_t head[3];
    if (Port().ReadExact(head, 3, kReplyMs) != 3 || head[0] != 0x02) return fail("no block");
    // High byte first: 02 01 00 announces 256 bytes, so 258 are read (data, XOR, end byte).
    const size_t size = static_cast<size_t>((head[1] << 8) | head[2]);
    std::vector<uint8_t> data(size + 2);
    if (Port().ReadExact(data.data(), data.size(), kReplyMs) != static_cast<long>(data.size()))
      return fail("block cut short");
    if (Xor(data.data(), size) != data[size]) return fail("block check byte wrong");
    rec.data.insert(rec.data.end(), data.begin(), data.begin() + static_cast<long>(size));
    std::string confirm = "Block " + std::to_string(block) + " OK\r\n";
    confirm.insert(confirm.begin(), static_cast<char>(kEnq));
    const std::vector<uint8_t> reply = Bytes(confirm);
    // The confirmation goes out before the end byte is looked at, so the last block is confirmed
    // too.
    Port().Write(reply);
    if (data[size + 1] == 0x03) break;
    if (data[size + 1] != 0x17) return fail("block end byte wrong");
  }
  Port().Sleep(50);
  Say("Download OK");            // 11 bytes
  Say("Config saved, bye.\r\n");  // read as 19 bytes; the rest is drained later
  rec.ok = true;
  Keep(std::move(rec));
  // The tool leaves the menu: '0', then '0' again.
  for (int i = 0; i < 2; ++i) {
    if (Port().ReadByte(b, kReplyMs) != 1 || b != '0') return;
    // Only the first '0' is answered with the menu line.
    if (i == 0) Say("menu\r\n");
  }
}

void TestProgramModel::Run(const std::atomic<bool>& stop) {
  for (const ScriptStep& s : script_) {
    // Stop or an unplugged port ends the script early, but done_ is still set below.
    if (stop.load() || Port().Unplugged()) break;
    switch (s.step) {
      case Step::Text: Say(s.text); break;
      case Step::Pause: Port().Sleep(s.ms); break;
      // A ms of 0 or less waits up to 30000 ms.
      case Step::WaitForTool: Port().WaitForTool(200, s.ms > 0 ? s.ms : 30000); break;
      case Step::SetTime: SetTime(); break;
      case Step::DownIni: FileRequest("DownIni"); break;
      case Step::DownImg: FileRequest("DownImg"); break;
      case Step::TestCom: TestCom(); break;
      case Step::SetSerial: SetSerial(); break;
      case Step::SetPhone: SetPhone(); break;
      case Step::Kalv5Config: Kalv5(); break;
      case Step::DownloadMenu: Menu(s.ms); break;
      case Step::ConfigError: ConfigError(); break;
    }
    // Lets the tool's burst end between steps, as a terminal's program pauses.
    Port().Sleep(60);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // done_ is set under mu_ before notifying, so WaitDone cannot miss it.
    done_ = true;
  }
  changed_.notify_all();
  while (!stop.load()) Port().Sleep(200);
}

}  // namespace ol::sim
