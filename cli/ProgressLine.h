// The command line's output: status lines on standard output, failures also on standard
// error, and a progress line on standard error that is redrawn in place.
//
// The progress line shows, per session, the percentage, bytes done of the total, the
// rate, the time left and what is being done ("frame 12/118"), or a counter ("probing
// 37"), or a step ("negotiating 3/7"). It is redrawn at most 10 times a second, cut to
// the terminal's width, and absent when standard error is not a terminal or when the
// command runs with --quiet. Status lines printed meanwhile go through Status() or
// Failure(), which clear the line first so the two never mix on one row.
// Thread-safe: several sessions (one per port) share one line, each in its own slot
// with its own prefix; with more than one slot shown, each slot is drawn compactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ol::cli {

class ProgressLine {
 public:
  // enabled: false forces it off (--quiet); otherwise on when `out` is a terminal.
  explicit ProgressLine(bool enabled = true, FILE* out = stderr);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool Active() const { return active_; }

  // A slot for one session; prefix (the port) is shown before its progress.
  int AddSlot(const std::string& prefix);
  // Bytes done of total; total 0 means unknown (no percentage, no time left). The rate
  // is measured from the first update of a run of updates (a new total or fewer bytes
  // than before start a new run).
  void Update(int slot, uint64_t done, uint64_t total, const std::string& what = {});
  // A counter without a total ("probing 12").
  void Count(int slot, const std::string& what, uint64_t n);
  // A step without bytes ("negotiating 3/7").
  void Step(int slot, const std::string& what);
  // Hides the slot's part of the line.
  void Clear(int slot);

  // A status line on standard output (without breaking the progress line).
  void Status(const std::string& line);
  // A failure: on standard output like a status line, and also on standard error unless
  // both are the same file (a terminal showing both would print it twice).
  void Failure(const std::string& line);
  // A line on one stream.
  void Print(FILE* stream, const std::string& line);

  // The text of the line as it would be drawn at nowMs (TickMs), uncut (tests).
  std::string Render(uint64_t nowMs) const;

  // Tests: the clock used for rates and the redraw limit, and a terminal width.
  void SetClockForTest(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  void ForceActiveForTest(int columns) {
    active_ = true;
    columns_ = columns;
  }

 private:
  enum class Mode { Bytes, Counter, Step };
  struct Slot {
    std::string prefix, what;
    Mode mode = Mode::Bytes;
    uint64_t done = 0, total = 0, count = 0;
    bool visible = false;
    uint64_t startMs = 0, startDone = 0;
  };
  uint64_t Now() const;
  std::string RenderLocked(uint64_t nowMs) const;
  void RedrawLocked(bool force);
  void EraseLocked();
  int Columns() const;

  bool active_ = false;
  bool sameStreams_ = false;  // stdout and stderr are the same file
  int columns_ = 0;           // 0: ask the terminal
  FILE* out_;
  std::function<uint64_t()> clock_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t lastDrawMs_ = 0;
  bool everDrawn_ = false;
  bool drawn_ = false;  // the line is on the screen now
};

// A worker's console text as printed: "\r\n" and a lone "\r" become "\n".
std::string ConsoleLines(const std::string& text);
// Prints a worker's console text (ConsoleLines) on standard output and flushes it;
// returns what was printed.
std::string PrintConsoleText(const std::string& text);

// Formats a byte count ("1.5 MiB") and a duration ("1:05", "1:02:03").
std::string FormatBytes(uint64_t n);
std::string FormatDuration(uint64_t seconds);
// Cuts UTF-8 text to at most `columns` terminal columns (CJK characters take two).
std::string CutToColumns(const std::string& text, int columns);

}  // namespace ol::cli
