// The command line's progress line: one line on standard error, redrawn in place.
//
// Shows the percentage, bytes done of the total, the rate, the time left and what is
// being done ("module APP.bin", "probing 37"). Redrawn at most 10 times a second; absent
// when standard error is not a terminal or when the command runs with --quiet. Status
// texts printed on standard output meanwhile go through Print(), which clears the line
// first so the two never mix on one row. Thread-safe: several sessions may share one
// line, each with its own prefix (the port) through a Slot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace ol::cli {

class ProgressLine {
 public:
  // enabled: false forces it off (--quiet); otherwise on when standard error is a tty.
  explicit ProgressLine(bool enabled = true, FILE* out = stderr);
  ~ProgressLine();

  bool Active() const { return active_; }

  // A reporter for one session (several may share the line; the line shows them all).
  int AddSlot(const std::string& prefix);
  // Bytes (or steps) done of total; total 0 means unknown (no percentage, no time left).
  void Update(int slot, uint64_t done, uint64_t total, const std::string& what = {});
  // A counter without a total ("probing 12").
  void Count(int slot, const std::string& what, uint64_t n);
  void Clear(int slot);

  // Prints a status line to `stream` (stdout or stderr) without breaking the progress line.
  void Print(FILE* stream, const std::string& line);

  // The text of the line as it would be drawn now (tests).
  std::string Render(uint64_t nowMs) const;

 private:
  struct Slot {
    std::string prefix, what;
    uint64_t done = 0, total = 0, count = 0;
    bool counter = false, visible = false;
    uint64_t startMs = 0, startDone = 0;
  };
  void Redraw(bool force);
  void EraseLocked();

  bool active_ = false;
  FILE* out_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t lastDrawMs_ = 0;
  size_t drawnWidth_ = 0;
};

// Formats a byte count ("1.5 MiB"), a rate ("11.2 KiB/s") and a duration ("1:05").
std::string FormatBytes(uint64_t n);
std::string FormatDuration(uint64_t seconds);

}  // namespace ol::cli
