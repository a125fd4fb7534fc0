// What the download session and the EEPROM worker need from the download page.
// The Qt page implements it by queueing each call to the UI thread in order; the
// command-line runner prints; tests record.
#pragma once

#include <string>

namespace ol {

class DownloadView {
 public:
  virtual ~DownloadView() = default;
  // Status box text (UTF-8); replaces the previous text.
  virtual void SetStatus(const std::string& text) = 0;
  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  // The operator's stop request. A worker polls it at its check points; while the
  // operator is being asked whether to stop, this call waits for the answer.
  virtual bool StopRequested() = 0;
  // The run has ended (page idle again): stop request set, controls enabled,
  // port-list refresh restarted, file-list bar disabled in recovery mode.
  virtual void RunEnded() = 0;
  // Port-list refresh timer (id 1, 500 ms) stopped at the start of a run.
  virtual void StopPortRefresh() = 0;
};

}  // namespace ol
