/*
 * Draws one shared progress line on a terminal stream and keeps ordinary output lines from landing
 * on the same row. Each session owns a slot in slots_, and Update, Count and Step set that slot's
 * mode and values. RenderLocked joins the visible slots into one text, RedrawLocked cuts it to the
 * terminal width and rewrites the row, and Print erases the row before writing a line. All slot
 * and drawing state is guarded by mu_, so sessions on other threads may call in at any time.
 */
#include "cli/ProgressLine.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "platform/Clock.h"

namespace ol::cli {
namespace {

constexpr uint64_t kRedrawMs = 100;  // at most 10 redraws a second
// Rate and time left appear only after 500 ms of a run have passed and some bytes have moved.
constexpr uint64_t kRateAfterMs = 500;

// Compares device and inode numbers. If either fstat fails the answer is false, so Failure then
// writes to both streams.
bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Columns one code point takes: wide East Asian ranges take two.
int CodePointColumns(uint32_t cp) {
  // Everything below U+1100 takes one column, with no range tests.
  if (cp < 0x1100) return 1;
  // For example, U+4E2D lies in 0x2E80–0xA4CF and takes two columns.
  if ((cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

}  // namespace

// Uses binary units: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string FormatBytes(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
  } else if (n < 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB", n / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// 65 gives "1:05" and 3725 gives "1:02:05". Below an hour the minutes are not padded.
std::string FormatDuration(uint64_t s) {
  char buf[48];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  return buf;
}

// Only the lead byte sets the length, and continuation bytes are masked without checks, so a stray
// 0x80–0xBF byte counts as one column. With "中文ab" and 3 columns, 中 uses 2 and 文 would reach 4, so
// the result is "中".
std::string CutToColumns(const std::string& text, int columns) {
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    uint32_t cp = c;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    if (i + len > text.size()) break;  // a cut character at the end is dropped
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const int w = CodePointColumns(cp);
    if (used + w > columns) break;
    used += w;
    i += len;
  }
  return text.substr(0, i);
}

ProgressLine::ProgressLine(bool enabled, FILE* out) : out_(out) {
  // columns_ stays 0 here, so Columns asks the terminal on every redraw.
  active_ = enabled && out_ != nullptr && isatty(fileno(out_));
  sameStreams_ = SameFile(STDOUT_FILENO, STDERR_FILENO);
}

// Leaves no half-drawn progress row behind the command's last output.
ProgressLine::~ProgressLine() {
  std::lock_guard lock(mu_);
  EraseLocked();
}

uint64_t ProgressLine::Now() const { return clock_ ? clock_() : TickMs(); }

int ProgressLine::Columns() const {
  if (columns_ > 0) return columns_;
  struct winsize ws {};
  // Falls back to 80 when the ioctl fails or reports a width of zero.
  if (out_ && ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int ProgressLine::AddSlot(const std::string& prefix) {
  std::lock_guard lock(mu_);
  slots_.push_back(Slot{});
  slots_.back().prefix = prefix;
  // Slots are never removed, so a returned index stays valid for the object's life.
  return static_cast<int>(slots_.size() - 1);
}

void ProgressLine::Update(int slot, uint64_t done, uint64_t total, const std::string& what) {
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  Slot& s = slots_[slot];
  // A hidden slot, a change of mode, fewer bytes than before or a new total resets the rate
  // baseline. Because of this, moved in RenderLocked can never go below zero.
  if (!s.visible || s.mode != Mode::Bytes || done < s.done || total != s.total) {
    s.startMs = Now();
    s.startDone = done;
  }
  s.mode = Mode::Bytes;
  s.visible = true;
  s.done = done;
  s.total = total;
  s.what = what;
  // Not forced, so frequent updates are throttled by kRedrawMs.
  RedrawLocked(false);
}

void ProgressLine::Count(int slot, const std::string& what, uint64_t n) {
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  Slot& s = slots_[slot];
  s.mode = Mode::Counter;
  s.visible = true;
  s.what = what;
  s.count = n;
  RedrawLocked(false);
}

void ProgressLine::Step(int slot, const std::string& what) {
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  Slot& s = slots_[slot];
  s.mode = Mode::Step;
  s.visible = true;
  s.what = what;
  RedrawLocked(false);
}

void ProgressLine::Clear(int slot) {
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  slots_[slot].visible = false;
  // Forced, so the hidden part vanishes at once despite the redraw limit.
  RedrawLocked(true);
}

std::string ProgressLine::Render(uint64_t nowMs) const {
  std::lock_guard lock(mu_);
  return RenderLocked(nowMs);
}

std::string ProgressLine::RenderLocked(uint64_t nowMs) const {
  size_t shown = 0;
  for (const Slot& s : slots_) shown += s.visible ? 1 : 0;
  // With two or more visible slots, byte slots show only their percentage, with no bytes, rate or
  // what text.
  const bool compact = shown > 1;
  std::string line;
  char buf[160];
  for (const Slot& s : slots_) {
    if (!s.visible) continue;
    if (!line.empty()) line += compact ? "  " : " | ";
    if (!s.prefix.empty()) line += s.prefix + " ";
    if (s.mode == Mode::Counter) {
      std::snprintf(buf, sizeof buf, "%s %" PRIu64, s.what.c_str(), s.count);
      line += buf;
      continue;
    }
    if (s.mode == Mode::Step) {
      line += s.what;
      continue;
    }
    if (s.total > 0) {
      // Clamped to 100 if done passes total; for example, 512 of 1024 gives 50.
      const unsigned pct = static_cast<unsigned>(std::min<uint64_t>(100, s.done * 100 / s.total));
      if (compact) {
        std::snprintf(buf, sizeof buf, "%u%%", pct);
        line += buf;
        continue;
      }
      std::snprintf(buf, sizeof buf, "%3u%% %s/%s", pct, FormatBytes(s.done).c_str(), FormatBytes(s.total).c_str());
    } else {
      std::snprintf(buf, sizeof buf, "%s", FormatBytes(s.done).c_str());
    }
    line += buf;
    if (compact) continue;
    const uint64_t elapsed = nowMs > s.startMs ? nowMs - s.startMs : 0;
    const uint64_t moved = s.done - s.startDone;
    if (elapsed >= kRateAfterMs && moved > 0) {
      // For example, 10240 bytes moved in 1000 ms gives 10240 B/s. With 20480 bytes left, that
      // leaves 2 s, shown as "0:02".
      const double rate = moved * 1000.0 / elapsed;
      line += " " + FormatBytes(static_cast<uint64_t>(rate)) + "/s";
      if (s.total > s.done) {
        const uint64_t left = static_cast<uint64_t>((s.total - s.done) / rate + 0.5);
        line += " " + FormatDuration(left) + " left";
      }
    }
    if (!s.what.empty()) line += " " + s.what;
  }
  return line;
}

void ProgressLine::EraseLocked() {
  // Nothing to erase while inactive or when the last render was empty.
  if (!active_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

void ProgressLine::RedrawLocked(bool force) {
  if (!active_) return;
  const uint64_t now = Now();
  // The first draw always passes; later unforced draws need 100 ms since the previous one.
  if (!force && everDrawn_ && now - lastDrawMs_ < kRedrawMs) return;
  lastDrawMs_ = now;
  everDrawn_ = true;
  // One column is kept free: a line that fills the row would wrap on some terminals,
  // and the next redraw would then clear only the second row.
  const std::string text = CutToColumns(RenderLocked(now), std::max(1, Columns() - 1));
  std::fputs("\r\033[K", out_);
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  // An empty text clears the row and counts as nothing drawn.
  drawn_ = !text.empty();
}

void ProgressLine::Print(FILE* stream, const std::string& line) {
  std::lock_guard lock(mu_);
  EraseLocked();  // the next update draws the line again, below the text
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void ProgressLine::Status(const std::string& line) { Print(stdout, line); }

void ProgressLine::Failure(const std::string& line) {
  Print(stdout, line);
  // Goes to stdout first, then to stderr only when the two are different files.
  if (!sameStreams_) Print(stderr, line);
}

std::string ConsoleLines(const std::string& text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // In "a\r\nb\rc" the "\r\n" keeps only its "\n" and the lone "\r" becomes "\n", giving
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      t += '\n';
    } else {
      t += text[i];
    }
  }
  return t;
}

std::string PrintConsoleText(const std::string& text) {
  std::string t = ConsoleLines(text);
  // fwrite writes every byte, including any embedded NULs.
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
  return t;
}

}  // namespace ol::cli
