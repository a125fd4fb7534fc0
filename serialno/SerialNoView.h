// What the serial-number jobs tell the operator while they run: the status line of the
// serial group and the date group's status line. The page queues each call to its window;
// the command line prints them; tests record them.
#pragma once

#include <string>

namespace ol::serialno {

class SerialNoView {
 public:
  virtual ~SerialNoView() = default;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void SetDateStatus(const std::string& text) = 0;
  // The transport is open and the serial is about to be composed and sent.
  virtual void TransportOpen() {}
};

}  // namespace ol::serialno
