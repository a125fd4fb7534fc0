#include "cli/ProgressLine.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "platform/Clock.h"

namespace ol::cli {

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

std::string FormatDuration(uint64_t s) {
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  return buf;
}

ProgressLine::ProgressLine(bool enabled, FILE* out) : out_(out) {
  active_ = enabled && out_ != nullptr && isatty(fileno(out_));
}

ProgressLine::~ProgressLine() {
  std::lock_guard lock(mu_);
  EraseLocked();
}

int ProgressLine::AddSlot(const std::string& prefix) {
  std::lock_guard lock(mu_);
  slots_.push_back(Slot{});
  slots_.back().prefix = prefix;
  return static_cast<int>(slots_.size() - 1);
}

void ProgressLine::Update(int slot, uint64_t done, uint64_t total, const std::string& what) {
  {
    std::lock_guard lock(mu_);
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
    Slot& s = slots_[slot];
    const uint64_t now = TickMs();
    if (!s.visible || s.counter || done < s.done || total != s.total) {
      s.startMs = now;
      s.startDone = done;
    }
    s.counter = false;
    s.visible = true;
    s.done = done;
    s.total = total;
    if (!what.empty()) s.what = what;
  }
  Redraw(false);
}

void ProgressLine::Count(int slot, const std::string& what, uint64_t n) {
  {
    std::lock_guard lock(mu_);
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
    Slot& s = slots_[slot];
    s.counter = true;
    s.visible = true;
    s.what = what;
    s.count = n;
  }
  Redraw(false);
}

void ProgressLine::Clear(int slot) {
  {
    std::lock_guard lock(mu_);
    if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
    slots_[slot].visible = false;
  }
  Redraw(true);
}

std::string ProgressLine::Render(uint64_t nowMs) const {
  std::lock_guard lock(mu_);
  std::string line;
  for (const Slot& s : slots_) {
    if (!s.visible) continue;
    if (!line.empty()) line += " | ";
    if (!s.prefix.empty()) line += s.prefix + " ";
    char buf[160];
    if (s.counter) {
      std::snprintf(buf, sizeof buf, "%s %" PRIu64, s.what.c_str(), s.count);
      line += buf;
      continue;
    }
    if (s.total > 0) {
      const unsigned pct = static_cast<unsigned>(std::min<uint64_t>(100, s.done * 100 / s.total));
      std::snprintf(buf, sizeof buf, "%3u%% %s/%s", pct, FormatBytes(s.done).c_str(), FormatBytes(s.total).c_str());
    } else {
      std::snprintf(buf, sizeof buf, "%s", FormatBytes(s.done).c_str());
    }
    line += buf;
    const uint64_t elapsed = nowMs > s.startMs ? nowMs - s.startMs : 0;
    const uint64_t moved = s.done - s.startDone;
    if (elapsed >= 500 && moved > 0) {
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
  if (!active_ || drawnWidth_ == 0) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawnWidth_ = 0;
}

void ProgressLine::Redraw(bool force) {
  if (!active_) return;
  const uint64_t now = TickMs();
  {
    std::lock_guard lock(mu_);
    if (!force && lastDrawMs_ != 0 && now - lastDrawMs_ < 100) return;
    lastDrawMs_ = now;
  }
  const std::string text = Render(now);
  std::lock_guard lock(mu_);
  std::fputs("\r\033[K", out_);
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  drawnWidth_ = text.size();
}

void ProgressLine::Print(FILE* stream, const std::string& line) {
  std::lock_guard lock(mu_);
  EraseLocked();
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  lastDrawMs_ = 0;  // draw again at the next update
}

}  // namespace ol::cli
