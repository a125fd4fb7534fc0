// What the core board session reports to: the page (texts queued to the UI thread), the
// command line (printed) or a test (recorded).
//
// Calls come from the monitor thread (board reports) and from the thread that called the
// session (open, close, serial send); an implementation must not block in them for long
// and must not call back into the session from inside them.
#pragma once

#include <string>

namespace ol::coretest {

class CoreTestView {
 public:
  virtual ~CoreTestView() = default;
  // Text for the log, UTF-8 with "\r\n" line ends, appended at its end.
  virtual void AppendLog(const std::string& text) = 0;
  // Schedule a write of the pending records shortly (10 ms) on the thread that owns the
  // workbook writes (the page's timer 2).
  virtual void StartWriteTimer() = 0;
  // An error box of the monitor thread (caption "错误").
  virtual void ShowError(const std::string& text) = 0;
  // The board asks for its serial number (the serial-entry window has opened).
  virtual void SerialRequested() {}
  // The board reported the end of its test (step -1).
  virtual void TestEnded() {}
};

}  // namespace ol::coretest
