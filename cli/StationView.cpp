/*
 * Turns a download session's status texts and progress calls into one slot of a ProgressLine.
 * SetStatus chooses a phase from the text and prints the text with CR before LF removed.
 * SetProgressRange then refines that phase: a seven-step range after the handshake means
 * negotiation, and a second range inside the transfer leaves it. SetProgressPos draws the position
 * in the way the current phase needs. The calls are expected in the order status, range,
 * positions, because each new status resets the range tracking.
 */
#include "cli/DownloadCli.h"

#include "download/DownloadSession.h"
#include "download/EepromDownload.h"
#include "download/TerminalLink.h"

namespace ol::cli {
namespace {

// Transfer positions count frames; multiplying them by this value gives the byte counts passed to
// Update.
constexpr uint64_t kFrameBytes = 1024;  // the transfer's data frames carry 1 KiB

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

StationView::StationView(ProgressLine& progress, const std::string& prefix, StopToken stop)
    : progress_(progress), prefix_(prefix), stop_(std::move(stop)), slot_(progress.AddSlot(prefix)) {}

void StationView::SetStatus(const std::string& text) {
  // A repeated identical text returns early, so it neither resets the phase nor counts a new
  // countdown.
  if (text == last_) return;
  const bool countdown = StartsWith(text, "下装成功!");
  // Counts countdown runs: only the first of several countdown texts in a row increments the
  // counter.
  if (countdown && !StartsWith(last_, "下装成功!")) ++countdowns_;
  last_ = text;
  // Cleared so that the first range after each new status is treated as that phase's own range.
  rangeInPhase_ = false;
  if (text == kTextConnecting || text.find("正在握手") != std::string::npos) {
    phase_ = Phase::Probing;
    probes_ = 0;
  } else if (text == kTextHandshaking) {
    phase_ = Phase::Handshake;
  } else if (text == kTextDownloading) {
    phase_ = Phase::Transfer;
  } else if (countdown) {
    phase_ = Phase::Countdown;
  } else {
    phase_ = Phase::Other;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped only when an LF follows it, so "a\r\nb" becomes "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  // A text that begins with a line break (the EEPROM handshake) starts on its own line.
  while (!out.empty() && out[0] == '\n') out.erase(0, 1);
  progress_.Status(Lead() + out);
}

void StationView::SetProgressRange(int lower, int upper) {
  // The negotiation announces itself only by its range of seven steps after the
  // handshake, the countdown by the range that follows the transfer's own.
  if (phase_ == Phase::Handshake && upper - lower == 7) phase_ = Phase::Negotiation;
  // A second range while still in Transfer means the transfer's range has ended, so later
  // positions are not drawn.
  if (phase_ == Phase::Transfer && rangeInPhase_) phase_ = Phase::Other;
  rangeInPhase_ = true;
  upper_ = upper - lower;
  pos_ = 0;
  if (phase_ == Phase::Transfer) {
    framePos_ = 0;
    frameTotal_ = upper_;
  }
}

void StationView::SetProgressPos(int pos) {
  pos_ = pos;
  switch (phase_) {
    case Phase::Probing:
      // Counts calls, not positions; probes_ restarts at 0 with each probing status.
      progress_.Count(slot_, "probing", ++probes_);
      break;
    case Phase::Handshake:
      progress_.Step(slot_, "handshake " + std::to_string(pos + 1));
      break;
    case Phase::Negotiation:
      progress_.Step(slot_, "negotiating " + std::to_string(pos) + "/" + std::to_string(upper_));
      break;
    case Phase::Transfer:
      framePos_ = pos;
      // Negative values are clamped to 0 before widening. For example, frame 3 of 10 is shown as
      // 3072 of 10240 bytes.
      progress_.Update(slot_, static_cast<uint64_t>(pos < 0 ? 0 : pos) * kFrameBytes,
                       static_cast<uint64_t>(upper_ < 0 ? 0 : upper_) * kFrameBytes,
                       "frame " + std::to_string(pos) + "/" + std::to_string(upper_));
      break;
    case Phase::Countdown:
      // Remaining seconds are upper_ minus pos: a 0..5 range at position 2 shows "next terminal in
      // 3 s".
      progress_.Step(slot_, "next terminal in " + std::to_string(upper_ - pos) + " s");
      break;
    case Phase::Other:
      break;
  }
}

}  // namespace ol::cli
