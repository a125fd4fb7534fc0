// A stop request that wakes waiting reads.
//
// A page or the command line owns a StopSource; workers and ports hold its StopToken.
// Requesting the stop sets a flag and makes an eventfd readable, so a read that polls the
// port descriptor together with WakeFd() returns at once. Workers still honour the stop
// only at their listed check points: the token only shortens the waits in between.
// Reset() clears both for the next run (only while no worker uses the token).
#pragma once

#include <atomic>
#include <memory>

namespace ol {

class StopSource;

class StopToken {
 public:
  StopToken() = default;  // a token that is never stopped (WakeFd() is -1)
  bool StopRequested() const;
  // Readable while the stop is requested; -1 for a token without a source.
  int WakeFd() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  struct State;
  explicit StopToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class StopSource {
 public:
  StopSource();
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  void RequestStop();
  void Reset();
  bool StopRequested() const;
  StopToken Token() const { return StopToken(state_); }

 private:
  std::shared_ptr<StopToken::State> state_;
};

}  // namespace ol
