// An in-memory port for fast protocol tests: a script of what the device expects to
// receive and what it sends back, on virtual time.
//
// The script is a list of steps taken in order. Expect(bytes) is taken when the writes
// have produced exactly those bytes; Reply(bytes, afterMs) makes the bytes arrive afterMs
// after the step before it was taken; HangUp(afterMs) makes the device go away; Stop(afterMs)
// requests the stop of the source given with UseStopSource. Feed(bytes) puts bytes on the
// line at once, outside the script.
//
// Time is the port's VirtualClock. A read that has to wait moves the clock on to the next
// arrival (or to its own deadline) instead of sleeping, so a 3 x 8 s time-out costs
// nothing. Install the clock on the test's thread (ScopedClock) so that the code under test
// measures time on it too.
//
// A write that differs from the expected bytes, or that no step expects, is recorded as a
// mismatch (first one kept, see Mismatch()); AllowUnscriptedWrites(true) records such
// writes without complaint (a fuzz target that ignores the acknowledgements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol {

class ScriptedPort : public Port {
 public:
  using Bytes = std::vector<uint8_t>;

  ScriptedPort& Expect(Bytes bytes);
  ScriptedPort& Reply(Bytes bytes, uint32_t afterMs = 0);
  ScriptedPort& HangUp(uint32_t afterMs = 0);
  ScriptedPort& Stop(uint32_t afterMs = 0);
  void Feed(const uint8_t* data, size_t n);
  void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }

  // The source whose stop a Stop step requests; its token becomes the port's.
  void UseStopSource(StopSource& source);
  void AllowUnscriptedWrites(bool allow) { allowUnscripted_ = allow; }
  // Lines that SetLine refuses from now on (a device that cannot take the rate).
  void RefuseLineSettings(bool refuse) { refuseLine_ = refuse; }

  // What happened, one entry per call that touched the line: "write <hex>", "purge",
  // "drain", "line <baud>", "read <count>/<asked> <code>".
  const std::vector<std::string>& Log() const { return log_; }
  const Bytes& Written() const { return written_; }
  // Empty while every write matched the script; else what went wrong first.
  const std::string& Mismatch() const { return mismatch_; }
  // Every step of the script has been taken.
  bool ScriptDone() const { return step_ >= steps_.size(); }
  size_t StepsTaken() const { return step_; }
  uint32_t Baud() const { return baud_; }
  size_t Purges() const { return purges_; }

  VirtualClock& Clock() { return clock_; }
  uint64_t NowMs() const { return clock_.NowMs(); }

  // ---- Port
  bool IsOpen() const override { return open_; }
  bool HungUp() const override { return hungUp_; }
  uint32_t Quirks() const override { return 0; }
  void Close() override { open_ = false; }
  IoResult Read(uint8_t* buf, size_t n, uint32_t totalTimeoutMs, uint32_t intervalMs = 0) override;
  IoResult Write(const uint8_t* buf, size_t n, uint32_t totalTimeoutMs) override;
  bool PurgeInput() override;
  bool DrainOutput(uint32_t timeoutMs) override;
  size_t InputQueued() const override;
  Result SetLine(const LineSettings& settings) override;
  bool SetDtr(bool) override { return open_; }
  bool SetRts(bool) override { return open_; }
  void SetStopToken(StopToken token) override { token_ = std::move(token); }
  StopToken GetStopToken() const override { return token_; }

 private:
  enum class Kind { Expect, Reply, HangUp, Stop };
  struct Step {
    Kind kind;
    Bytes bytes;
    uint32_t afterMs = 0;
  };
  struct Arrival {
    uint64_t atUs;
    uint8_t byte;
  };
  struct Event {
    uint64_t atUs;
    Kind kind;  // HangUp or Stop
  };

  // Takes every step that is due: Reply, HangUp and Stop steps are taken as soon as the
  // steps before them are; an Expect step waits for the writes.
  void Advance();
  // Applies the hang-ups and stops whose time has come.
  void ApplyEvents();
  // Both of the above, before a call that touches the line; false when the port is closed.
  bool CatchUp();
  // Earliest future arrival or event, or UINT64_MAX.
  uint64_t NextTimeUs() const;
  void NoteMismatch(const std::string& what);

  VirtualClock clock_;
  std::vector<Step> steps_;
  size_t step_ = 0;
  size_t expectPos_ = 0;      // bytes of the current Expect step already matched
  uint64_t lastTakenUs_ = 0;  // when the previous step was taken (arrival of a Reply)
  std::deque<Arrival> input_;
  std::vector<Event> events_;
  StopSource* source_ = nullptr;
  StopToken token_;
  Bytes written_;
  std::vector<std::string> log_;
  std::string mismatch_;
  bool allowUnscripted_ = false;
  bool refuseLine_ = false;
  bool open_ = true;
  bool hungUp_ = false;
  uint32_t baud_ = 0;
  size_t purges_ = 0;
};

// "02 01 00" for logs and failure messages.
std::string HexBytes(const uint8_t* data, size_t n);

}  // namespace ol
