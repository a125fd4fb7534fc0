// What a driving page (the "其他" page) may ask of the serial number page. app/ hands the
// driving page this interface; it never looks the serial number page up.
//
//   HandOver(port, portIndex, ended, console): on the UI thread. The page selects
//     portIndex in its port list and the first baud rate (115200), sets its driven flag
//     and uses the caller's open port, unchanged, for its next serial download (the
//     caller brings the page to the front). The port stays the caller's: it is never
//     closed here. When that download ends, the driven flag is cleared and ended(ok)
//     runs on the UI thread; on success console() first receives the three texts
//     "\r\n", the serial and "\r\n下装硬件序列化成功!\r\n". A failed download ends the
//     hand-over too (ended(false)), so the caller is never left waiting; only a refused
//     K420R switch keeps it, so that the operator can retry on the same port.
//   EndHandOver(): the caller takes its port back (its console stops): the driven flag is
//     cleared without a call of ended(); a download in progress on the port is waited
//     for (the caller's own stop wakes its reads). From the UI thread.
//   Driven(): the driven flag.
#pragma once

#include <functional>
#include <string>

#include "serial/Port.h"

class CSerialNoDriven {
 public:
  virtual ~CSerialNoDriven() = default;
  virtual void HandOver(ol::Port& port, int portIndex, std::function<void(bool ok)> ended,
                        std::function<void(const std::string& text)> console) = 0;
  virtual void EndHandOver() = 0;
  virtual bool Driven() const = 0;
};
