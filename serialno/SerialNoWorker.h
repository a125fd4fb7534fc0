// The serial-number and manufacture-date jobs as the page and the command line run them:
// open the transport, run the exchange, close what was opened, append the barcode log
// line on success, and show the status texts.
#pragma once

#include <string>

#include "platform/Result.h"
#include "platform/StopToken.h"
#include "serial/Port.h"
#include "serialno/SerialNoView.h"

namespace ol {
class SerialComm;
}

namespace ol::serialno {

struct SerialJob {
  std::string portName;  // a list item ("COM12") or an absolute device path
  std::string baudText;  // the baud list's text ("9600")
  bool k420r = false;
  bool m605 = false;
  // Driven mode: the console port handed over by the driving page, used as it stands
  // (not opened, set up or closed here). The serial console is used whatever the
  // product ticks say, since that is where the asking terminal is.
  Port* drivenPort = nullptr;
  std::string serial;  // the 32 characters to send
};

struct SerialOutcome {
  enum Kind { kDone, kPortFailed, kK420rFailed, kUsbFailed, kSendFailed };
  Kind kind = kSendFailed;
  Result why;            // the detail of a failure
  Result log;            // the barcode log append (only tried after success)
  bool ok() const { return kind == kDone; }
};

// The status text of an outcome ("下装硬件序列号成功!", "串口打开失败! 请检查串口." ...).
const char* OutcomeText(const SerialOutcome& outcome);

// Shows "请稍候，正在下装序列号..." once the transport is open, then the outcome's text.
SerialOutcome RunSerialDownload(const SerialJob& job, SerialNoView& view, StopToken stop = {});

struct DateOutcome {
  enum Kind { kDone, kFormat, kUsbFailed, kSendFailed };
  Kind kind = kSendFailed;
  Result why;
  Result log;
  bool ok() const { return kind == kDone; }
};

const char* OutcomeText(const DateOutcome& outcome);

// The date must be exactly 4 characters; a success logs a line with lastSerial.
DateOutcome RunDateDownload(const std::string& date, const std::string& lastSerial, SerialNoView& view,
                            StopToken stop = {});

// The baud list's text as a rate: decimal digits only, 0 when empty or not a rate.
uint32_t BaudOfText(const std::string& text);
// Opens the port as the page does: the number after "COM" within 1..1024 (or an absolute
// device path), set up, the event mask, then baud 8N1. False with the reason in why.
bool OpenSerialNoPort(SerialComm& port, const std::string& portName, const std::string& baudText, Result& why);

}  // namespace ol::serialno
