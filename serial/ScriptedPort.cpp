/*
 * ScriptedPort plays the port from a script on a simulated clock, with no device behind it. Each
 * step is an expected write, a reply, a hang-up or a stop. Advance turns the steps after the last
 * completed expected write into byte arrivals or events, each timed from the step before it. Read
 * jumps the clock to the next arrival or event instead of sleeping. Write checks each byte against
 * the current expected step and keeps only the first mismatch for the test to report.
 */
#include "serial/ScriptedPort.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace ol {

// Upper-case hex bytes separated by single spaces, such as "02 0A FF"; b holds a space, two digits
// and the terminator.
std::string HexBytes(const uint8_t* data, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    out += b;
  }
  return out;
}

// When the script has run out, lastTakenUs_ is raised to now, so the afterMs of a step added later
// counts from the time it was added.
ScriptedPort& ScriptedPort::Expect(Bytes bytes) {
  if (ScriptDone()) lastTakenUs_ = std::max(lastTakenUs_, clock_.NowUs());
  steps_.push_back({Kind::Expect, std::move(bytes), 0});
  return *this;
}

ScriptedPort& ScriptedPort::Reply(Bytes bytes, uint32_t afterMs) {
  if (ScriptDone()) lastTakenUs_ = std::max(lastTakenUs_, clock_.NowUs());
  steps_.push_back({Kind::Reply, std::move(bytes), afterMs});
  return *this;
}

ScriptedPort& ScriptedPort::HangUp(uint32_t afterMs) {
  if (ScriptDone()) lastTakenUs_ = std::max(lastTakenUs_, clock_.NowUs());
  steps_.push_back({Kind::HangUp, {}, afterMs});
  return *this;
}

ScriptedPort& ScriptedPort::Stop(uint32_t afterMs) {
  if (ScriptDone()) lastTakenUs_ = std::max(lastTakenUs_, clock_.NowUs());
  steps_.push_back({Kind::Stop, {}, afterMs});
  return *this;
}

void ScriptedPort::UseStopSource(StopSource& source) {
  source_ = &source;
  token_ = source.Token();
}

// Fed bytes arrive at the current time.
void ScriptedPort::Feed(const uint8_t* data, size_t n) {
  const uint64_t now = clock_.NowUs();
  // Arrivals stay in time order: these come before anything scheduled later.
  auto at = std::find_if(input_.begin(), input_.end(), [&](const Arrival& a) { return a.atUs > now; });
  std::vector<Arrival> fed;
  fed.reserve(n);
  for (size_t i = 0; i < n; ++i) fed.push_back({now, data[i]});
  input_.insert(at, fed.begin(), fed.end());
}

// Consumes steps up to the next unfinished expected write. Each reply or event is due afterMs
// after the previous one, so Reply(a, 5) then Reply(b, 10) after a write at T put a at T+5 ms and
// b at T+15 ms.
void ScriptedPort::Advance() {
  while (step_ < steps_.size()) {
    Step& s = steps_[step_];
    if (s.kind == Kind::Expect) {
      if (!s.bytes.empty()) return;  // taken by the writes
      ++step_;
      continue;
    }
    const uint64_t at = lastTakenUs_ + static_cast<uint64_t>(s.afterMs) * 1000;
    if (s.kind == Kind::Reply) {
      // Inserting after every arrival due no later than at keeps input_ sorted by time. Equal
      // times keep their script order.
      auto pos = std::find_if(input_.begin(), input_.end(), [&](const Arrival& a) { return a.atUs > at; });
      std::vector<Arrival> bytes;
      bytes.reserve(s.bytes.size());
      for (uint8_t b : s.bytes) bytes.push_back({at, b});
      input_.insert(pos, bytes.begin(), bytes.end());
    } else {
      events_.push_back({at, s.kind});
    }
    lastTakenUs_ = at;
    ++step_;
  }
}

void ScriptedPort::ApplyEvents() {
  const uint64_t now = clock_.NowUs();
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->atUs > now) {
      ++it;
      continue;
    }
    if (it->kind == Kind::HangUp) hungUp_ = true;
    if (it->kind == Kind::Stop && source_) source_->RequestStop();
    it = events_.erase(it);
  }
}

// The earliest future arrival (the first one, since input_ is sorted) or pending event. An overdue
// event counts as now, and max() means nothing is scheduled.
uint64_t ScriptedPort::NextTimeUs() const {
  uint64_t next = std::numeric_limits<uint64_t>::max();
  const uint64_t now = clock_.NowUs();
  for (const Arrival& a : input_)
    if (a.atUs > now) {
      next = a.atUs;
      break;
    }
  for (const Event& e : events_) next = std::min(next, std::max(e.atUs, now));
  return next;
}

void ScriptedPort::NoteMismatch(const std::string& what) {
  if (mismatch_.empty()) mismatch_ = what;
}

bool ScriptedPort::CatchUp() {
  if (!open_) return false;
  Advance();
  ApplyEvents();
  return true;
}

IoResult ScriptedPort::Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs) {
  IoResult r;
  if (!CatchUp()) {
    r.code = Rc::NotOpen;
    return r;
  }
  const uint64_t deadline = clock_.NowUs() + static_cast<uint64_t>(totalTimeoutMs) * 1000;
  uint64_t lastByteUs = 0;
  for (;;) {
    const uint64_t now = clock_.NowUs();
    // Only bytes due by the simulated now are taken. lastByteUs starts the interval limit.
    while (r.count < n && !input_.empty() && input_.front().atUs <= now) {
      buf[r.count++] = input_.front().byte;
      input_.pop_front();
      lastByteUs = now;
    }
    if (r.count == n) break;
    if (hungUp_) {
      r.code = Rc::HungUp;
      break;
    }
    if (token_.StopRequested()) {
      r.code = Rc::Stopped;
      break;
    }
    uint64_t limit = deadline;
    if (r.count > 0 && intervalMs > 0) limit = std::min(limit, lastByteUs + static_cast<uint64_t>(intervalMs) * 1000);
    const uint64_t next = NextTimeUs();
    // Something becomes due before the time-out, so the clock jumps there and the loop takes it.
    // Otherwise the clock moves to the limit and the read ends with Timeout. With totalTimeoutMs 0
    // this returns only what is already due.
    if (next <= limit) {
      clock_.AdvanceTo(next);
      ApplyEvents();
      continue;
    }
    clock_.AdvanceTo(limit);
    r.code = Rc::Timeout;
    break;
  }
  log_.push_back("read " + std::to_string(r.count) + "/" + std::to_string(n) + (r.ok() ? "" : std::string(" ") + RcName(r.code)));
  return r;
}

IoResult ScriptedPort::Write(const uint8_t* buf, size_t n, uint32_t) {
  IoResult r;
  if (!CatchUp()) {
    r.code = Rc::NotOpen;
    return r;
  }
  if (hungUp_) {
    r.code = Rc::HungUp;
    return r;
  }
  log_.push_back("write " + HexBytes(buf, n));
  written_.insert(written_.end(), buf, buf + n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = buf[i];
    // Advancing before each byte skips empty expected steps and schedules the replies that follow
    // a completed expected write, timed from the moment of that byte.
    Advance();
    if (step_ < steps_.size() && steps_[step_].kind == Kind::Expect) {
      Step& s = steps_[step_];
      if (s.bytes[expectPos_] != b) {
        NoteMismatch("step " + std::to_string(step_) + " byte " + std::to_string(expectPos_) + ": expected " +
                     HexBytes(&s.bytes[expectPos_], 1) + ", written " + HexBytes(&b, 1) + " (expected " +
                     HexBytes(s.bytes.data(), s.bytes.size()) + ")");
      }
      if (++expectPos_ == s.bytes.size()) {
        ++step_;
        expectPos_ = 0;
        lastTakenUs_ = clock_.NowUs();
      }
    } else if (!allowUnscripted_) {
      // The rest of the buffer goes into the message and is not checked. The write still reports
      // all n bytes as written.
      NoteMismatch("unscripted write of " + HexBytes(buf + i, n - i) + " after step " + std::to_string(step_));
      break;
    }
  }
  Advance();
  r.count = n;
  return r;
}

bool ScriptedPort::PurgeInput() {
  if (!CatchUp()) return false;
  const uint64_t now = clock_.NowUs();
  while (!input_.empty() && input_.front().atUs <= now) input_.pop_front();
  ++purges_;
  log_.push_back("purge");
  return true;
}

bool ScriptedPort::DrainOutput(uint32_t) {
  if (!open_) return false;
  log_.push_back("drain");
  return true;
}

size_t ScriptedPort::InputQueued() const {
  const uint64_t now = clock_.NowUs();
  size_t n = 0;
  for (const Arrival& a : input_) {
    // Due arrivals are all at the front, because input_ is kept in time order.
    if (a.atUs > now) break;
    ++n;
  }
  return n;
}

Result ScriptedPort::SetLine(const LineSettings& settings) {
  if (!open_) return Result(Rc::NotOpen);
  // The baud is logged even when the settings are refused. baud_ changes only on success.
  log_.push_back("line " + std::to_string(settings.baud));
  if (refuseLine_) return Result(Rc::InvalidArgument, "line settings refused");
  baud_ = settings.baud;
  return Result::Success();
}

}  // namespace ol
