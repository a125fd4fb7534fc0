// What the boot workers need from the boot loader page. The Qt page queues each call
// to the UI thread in order; the command line prints; tests record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/StopToken.h"
#include "platform/UsbWatch.h"

namespace ol {

class BootView {
 public:
  virtual ~BootView() = default;
  // Status text (1167), elapsed text (1166), size text (1165), counter text (1189).
  virtual void SetStatus(const std::string& text) = 0;
  virtual void SetElapsed(const std::string& text) = 0;
  virtual void SetSizeText(const std::string& text) = 0;
  virtual void SetCounterText(const std::string& text) = 0;
  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  // A message box with an OK button and an exclamation icon.
  virtual void ShowMessage(const std::string& text) = 0;
  // Run preparation disables Start, Browse and both lists; clean-up enables them.
  virtual void SetRunControls(bool enabled) = 0;
  // The operator's stop check: waits while the operator is being asked, then true when
  // the stop was requested.
  virtual bool CancelCheckpoint() = 0;

  // Driven mode (another page started this run).
  virtual void BringToFront() {}
  // The driving page's completion event, with the run's outcome.
  virtual void SignalDriverDone(bool /*succeeded*/) {}
  // The first 8 bytes of the type-32 identity text, written into the driving page.
  virtual void SetDriverIdentity(const std::string& /*id8*/) {}
};

// The cancel state of a run: the flag the worker polls, the stop event the USB wait
// watches, and the token that wakes port reads. The owner of the run (page, command
// line, test) calls Request() when the operator stops it.
struct BootCancel {
  std::atomic<int> flag{0};
  StopEvent stopEvent;
  StopToken token;
  void Request() {
    flag.store(1);
    stopEvent.Set();
  }
};

// The worker's check: the view's stop request (after any open question) or the flag.
inline bool CancelRequested(BootView& view, BootCancel& cancel) {
  if (view.CancelCheckpoint()) cancel.flag.store(1);
  return cancel.flag.load() != 0;
}

// "%02d:%02d:%02d" of whole seconds.
std::string ElapsedText(uint64_t seconds);
// Progress of a transfer: position, elapsed time since startTicks (ms), and the status
// text prefix + "%3.3f KB(%d Bytes)".
void ShowTransferred(BootView& view, const std::string& prefix, uint64_t bytes, uint64_t startTicks);

}  // namespace ol
