// A boot view that records every call in order, for the worker and protocol tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bootload/BootView.h"
#include "sim/SimPort.h"

namespace ol::test {

// A simulated port published as COM<n> in the data folder's ports/ folder.
inline sim::SimPortOptions Com(int n) {
  // Only the COM number is set; every other port option keeps its default.
  sim::SimPortOptions o;
  o.com = n;
  return o;
}

// Each setter appends "kind:text" to calls_ under mu_, and status, elapsed and message texts also
// go to their own lists. Progress positions are only counted and never appear in calls_. Getters
// take the same lock and return copies, so a test thread can read while a worker calls the
// setters.
class RecordingBootView : public BootView {
 public:
  void SetStatus(const std::string& t) override { Note("status", t, &statuses_); }
  void SetElapsed(const std::string& t) override { Note("elapsed", t, &elapsed_); }
  void SetSizeText(const std::string& t) override { Note("size", t, nullptr); }
  void SetCounterText(const std::string& t) override { Note("counter", t, nullptr); }
  void SetProgressRange(int lo, int hi) override {
    Note("range", std::to_string(lo) + ".." + std::to_string(hi), nullptr);
  }
  void SetProgressPos(int pos) override {
    std::lock_guard<std::mutex> l(mu_);
    ++positions_;
    lastPos_ = pos;
  }
  void ShowMessage(const std::string& t) override { Note("message", t, &messages_); }
  void SetRunControls(bool enabled) override { Note("controls", enabled ? "on" : "off", nullptr); }
  // A test sets stop to true so that the next checkpoint reports a cancel.
  bool CancelCheckpoint() override { return stop.load(); }
  void BringToFront() override { Note("front", "", nullptr); }
  void SignalDriverDone(bool) override { Note("driver-done", "", nullptr); }
  void SetDriverIdentity(const std::string& id) override { Note("identity", id, nullptr); }

  std::vector<std::string> Statuses() const { return Copy(statuses_); }
  std::vector<std::string> Messages() const { return Copy(messages_); }
  std::vector<std::string> Elapsed() const { return Copy(elapsed_); }
  // Every call as "kind:text", in order.
  std::vector<std::string> Calls() const { return Copy(calls_); }
  std::string LastStatus() const {
    std::lock_guard<std::mutex> l(mu_);
    // Empty string when no status has been set yet.
    return statuses_.empty() ? "" : statuses_.back();
  }
  int Positions() const {
    std::lock_guard<std::mutex> l(mu_);
    return positions_;
  }
  int LastPos() const {
    std::lock_guard<std::mutex> l(mu_);
    return lastPos_;
  }
  // Matches whole entries, so BringToFront counts as "front:" and a status as "status:" followed
  // by its text.
  size_t CountOf(const std::string& call) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }
  bool SawStatus(const std::string& t) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : statuses_)
      if (s == t) return true;
    return false;
  }

  std::atomic<bool> stop{false};

 private:
  void Note(const char* kind, const std::string& t, std::vector<std::string>* list) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::string(kind) + ":" + t);
    if (list) list->push_back(t);
  }
  std::vector<std::string> Copy(const std::vector<std::string>& v) const {
    std::lock_guard<std::mutex> l(mu_);
    return v;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_, statuses_, messages_, elapsed_;
  int positions_ = 0;
  // Stays -1 until the first SetProgressPos.
  int lastPos_ = -1;
};

}  // namespace ol::test
