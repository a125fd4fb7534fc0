// Shared by the download and eeprom commands: the view of one station (one port) that
// prints its status texts, drives its part of the progress line and takes the stop
// request from the interrupt.
#pragma once

#include <cstdint>
#include <string>

#include "cli/ProgressLine.h"
#include "download/DownloadView.h"
#include "platform/StopToken.h"

namespace ol::cli {

class StationView : public DownloadView {
 public:
  // prefix: "COM3" when several stations share the output ("" for one); the status
  // lines then read "COM3: <text>".
  StationView(ProgressLine& progress, const std::string& prefix, StopToken stop);

  // Each status text once per change, one per line ("\r\n" inside a text becomes a
  // line break).
  void SetStatus(const std::string& text) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;
  bool StopRequested() override { return stop_.StopRequested(); }
  void RunEnded() override { progress_.Clear(slot_); }
  void StopPortRefresh() override {}

  const std::string& LastStatus() const { return last_; }
  // Terminals that reached the countdown after their download (runs with --loop).
  unsigned Countdowns() const { return countdowns_; }
  // The last frame position and total of a transfer (0 when none began).
  int FramePos() const { return framePos_; }
  int FrameTotal() const { return frameTotal_; }
  // "COM3: " or "".
  std::string Lead() const { return prefix_.empty() ? std::string() : prefix_ + ": "; }

 private:
  enum class Phase { Other, Probing, Handshake, Negotiation, Transfer, Countdown };

  ProgressLine& progress_;
  std::string prefix_;
  StopToken stop_;
  int slot_;
  Phase phase_ = Phase::Other;
  int upper_ = 0;
  int pos_ = 0;
  bool rangeInPhase_ = false;  // a range was set since the last status text
  int framePos_ = 0, frameTotal_ = 0;
  uint64_t probes_ = 0;
  unsigned countdowns_ = 0;
  std::string last_;
};

}  // namespace ol::cli
