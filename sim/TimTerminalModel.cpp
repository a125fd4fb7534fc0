/*
 * Plays the terminal in the TIM card transfer, as receiver or sender according to role_, over the
 * framed protocol described in the header. Run picks one loop: the receiver serves sessions one
 * after another until stop, and the sender runs one session and returns. Both loops build a
 * TimSession and publish a copy through Update after each change. Update keeps the session in
 * progress as the last entry and counts ended ones, so Sessions, EndedSessions and WaitSessions
 * can watch progress from another thread.
 */
#include "sim/TimTerminalModel.h"

#include <cstring>

#include "sim/SimBytes.h"

namespace ol::sim {

namespace {
const std::string kOpener = "TimCard:01";
const std::string kSendOk = "TimCardSendOK";

// True when p begins with s; p may be longer.
bool Starts(const std::vector<uint8_t>& p, const std::string& s) {
  return p.size() >= s.size() && std::memcmp(p.data(), s.data(), s.size()) == 0;
}
}  // namespace

// For payload 06 01 this gives 02 02 00 06 01 07 03, since 06 XOR 01 = 07.
std::vector<uint8_t> TimTerminalModel::Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {0x02};
  SetLe16(f, 1, static_cast<uint16_t>(payload.size()));
  uint8_t x = 0;
  for (uint8_t b : payload) x ^= b;
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(x);
  f.push_back(0x03);
  return f;
}

std::vector<TimSession> TimTerminalModel::Sessions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_;
}

size_t TimTerminalModel::EndedSessions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ended_;
}

bool TimTerminalModel::WaitSessions(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return ended_ >= count; });
}

void TimTerminalModel::Update(const TimSession& s, bool ended) {
  std::lock_guard<std::mutex> lk(mu_);
  // A new entry is opened only when every stored session has ended; otherwise the last one is
  // overwritten.
  if (sessions_.size() == ended_) sessions_.push_back(s);
  sessions_.back() = s;
  if (ended) ++ended_;
  cv_.notify_all();
}

bool TimTerminalModel::ReadFrame(std::vector<uint8_t>& payload, int timeoutMs) {
  uint8_t b = 0;
  // Only the wait for the 02 uses timeoutMs; the rest of the frame has fixed limits.
  do {
    if (Port().ReadByte(b, timeoutMs) != 1) return false;
  } while (b != 0x02);
  uint8_t len[2];
  if (Port().ReadExact(len, 2, 1000) != 2) return false;
  const size_t n = Le16(len, 0);
  payload.assign(n, 0);
  if (n > 0 && Port().ReadExact(payload.data(), n, 5000) != static_cast<long>(n)) return false;
  uint8_t tail[2];
  if (Port().ReadExact(tail, 2, 1000) != 2) return false;
  uint8_t x = 0;
  for (uint8_t c : payload) x ^= c;
  // A length of 0 is allowed, and its check byte must then be 0.
  return tail[0] == x && tail[1] == 0x03;
}

void TimTerminalModel::Run(const std::atomic<bool>& stop) {
  if (role_ == Role::Receiver)
    RunReceiver(stop);
  else
    RunSender(stop);
}

void TimTerminalModel::RunReceiver(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    uint8_t b = 0;
    const long r = Port().ReadByte(b, 200);
    if (r == SimPort::kStopped) return;
    // An unplugged port is waited on and the loop goes back to listening.
    if (r == SimPort::kGone) {
      Port().WaitPlugged(200);
      continue;
    }
    if (r != 1 || b != 'P' || Fault("no-q")) continue;
    Port().WriteByte('Q');
    TimSession s;
    // The session is listed as soon as 'Q' is sent, before any frame arrives.
    Update(s, false);
    std::vector<uint8_t> p;
    // Late "P" bytes of the PC's handshake are skipped by the frame reader.
    if (!ReadFrame(p, 3000) || !Starts(p, kOpener)) {
      // A missing or wrong opener ends the session with openerOk false.
      Update(s, true);
      continue;
    }
    if (Fault("refuse-opener")) {
      Send({0x05, 0x05});
      s.refused = true;
      Update(s, true);
      continue;
    }
    s.openerOk = true;
    Send({0x06, 0x01});
    Update(s, false);
    while (!stop.load()) {
      if (!ReadFrame(p, 3000)) break;
      if (Starts(p, kSendOk)) {
        s.completed = true;
        Send({0x06, 0x06});
        break;
      }
      // A payload too short for FID and length ends the session without an answer.
      if (p.size() < 4) break;
      TimFile f;
      f.fid = static_cast<uint16_t>((p[0] << 8) | p[1]);
      // The claimed length is clamped to the bytes present: payload 14 bytes with length 110
      // stores 10.
      const size_t n = std::min<size_t>(Le16(p, 2), p.size() - 4);
      f.data.assign(p.begin() + 4, p.begin() + 4 + static_cast<long>(n));
      s.files.push_back(std::move(f));
      Update(s, false);
      // The FID is echoed as received, or with its second byte inverted under wrong-fid.
      Send({p[0], static_cast<uint8_t>(Fault("wrong-fid") ? p[1] ^ 0xFF : p[1])});
    }
    Update(s, true);
  }
}

void TimTerminalModel::RunSender(const std::atomic<bool>& stop) {
  TimSession s;
  Update(s, false);
  // Handshake: "P" every 300 ms until "Q".
  for (;;) {
    if (stop.load()) return;
    if (!Port().WriteByte('P')) return;
    uint8_t b = 0;
    const long r = Port().ReadByte(b, 300);
    // Only a 'Q' ends the handshake; other bytes and time-outs send another 'P'.
    if (r == SimPort::kStopped || r == SimPort::kGone) return;
    if (r == 1 && b == 'Q') break;
  }
  auto reply = [&](std::vector<uint8_t>& p) {
    if (!ReadFrame(p, 5000)) return false;
    s.replies.push_back(p);
    if (p.size() >= 2 && p[0] == 0x05 && p[1] == 0x05) s.refused = true;
    Update(s, false);
    // A 05 05 reply is recorded and then stops the session like a missing frame.
    return !s.refused;
  };
  std::vector<uint8_t> p;
  Send(std::vector<uint8_t>(kOpener.begin(), kOpener.end()));
  if (!reply(p) || p.size() < 2 || p[0] != 0x06 || p[1] != 0x01) {
    Update(s, true);
    return;
  }
  s.openerOk = true;
  bool first = true;
  for (const auto& f : toSend_) {
    std::vector<uint8_t> payload = {static_cast<uint8_t>(f.fid >> 8), static_cast<uint8_t>(f.fid)};
    uint16_t len = static_cast<uint16_t>(f.data.size());
    if (first && Fault("short-file")) len = static_cast<uint16_t>(len + 100);
    first = false;
    SetLe16(payload, 2, len);
    payload.insert(payload.end(), f.data.begin(), f.data.end());
    Send(payload);
    // Each file must be answered with its own two FID bytes before the next is sent.
    if (!reply(p) || p.size() < 2 || p[0] != payload[0] || p[1] != payload[1]) {
      Update(s, true);
      return;
    }
  }
  Send(std::vector<uint8_t>(kSendOk.begin(), kSendOk.end()));
  if (reply(p) && p.size() >= 2 && p[0] == 0x06 && p[1] == 0x06) s.completed = true;
  Update(s, true);
}

}  // namespace ol::sim
