/*
 * Runs the two jobs and reports through the view. RunSerialDownload checks the serial, then takes
 * the PC/SC reader when M605 is ticked and no port was handed over, and the serial line otherwise.
 * The serial line is either opened here or is the driven port used as it stands, with the K420R
 * switch first when ticked. The barcode log line is appended only after a successful send.
 * RunDateDownload checks the date's length, sends it over the reader and logs the last serial on
 * success. Each job sets its status line last, with the outcome's text.
 */
#include "serialno/SerialNoWorker.h"

#include "platform/Pcsc.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"
#include "serialno/Exchanges.h"
#include "serialno/SerialNumber.h"

namespace ol::serialno {

uint32_t BaudOfText(const std::string& text) {
  // More than 7 digits is refused, so the value stays below 10,000,000 and cannot overflow 32
  // bits; "9600" gives 9600, and "96a0" or "" gives 0.
  if (text.empty() || text.size() > 7) return 0;
  uint32_t baud = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    baud = baud * 10 + static_cast<uint32_t>(c - '0');
  }
  return baud;
}

bool OpenSerialNoPort(SerialComm& port, const std::string& portName, const std::string& baudText, Result& why) {
  const uint32_t baud = BaudOfText(baudText);
  if (baud == 0) {
    why = Result(Rc::InvalidArgument, "no baud rate selected");
    return false;
  }
  // A name beginning with '/' is taken as a device path; any other name must yield a port number
  // in 1..1024.
  if (!portName.empty() && portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    const int number = PortNumberFromName(portName);
    if (number < 1 || number > 1024) {
      why = Result(Rc::InvalidArgument, portName.empty() ? "no port selected" : "no such port: " + portName);
      return false;
    }
    port.SetPort(number);
  }
  // The reason is read before Close, and Close is called after a failed Open as well, so the port
  // is left closed on every false return.
  if (!port.Open()) {
    why = port.LastOpenResult();
    port.Close();
    return false;
  }
  // Setup comes before the line settings, which are the parsed rate with 8 data bits, no parity
  // and one stop bit.
  if (!port.Setup() || !port.SetLine(baud, 8, NOPARITY, ONESTOPBIT)) {
    why = Result(Rc::Io, "line settings refused");
    port.Close();
    return false;
  }
  why = Result::Success();
  return true;
}

const char* OutcomeText(const SerialOutcome& o) {
  switch (o.kind) {
    case SerialOutcome::kDone:
      return kTextSerialDone;
    case SerialOutcome::kPortFailed:
      return kTextPortFailed;
    case SerialOutcome::kK420rFailed:
      return kTextK420rFailed;
    case SerialOutcome::kUsbFailed:
      return kTextUsbFailed;
    case SerialOutcome::kSendFailed:
      // kSendFailed, and any value outside the enum, falls through to the generic failure text.
      break;
  }
  return kTextSerialFailed;
}

const char* OutcomeText(const DateOutcome& o) {
  switch (o.kind) {
    case DateOutcome::kDone:
      return kTextDateDone;
    case DateOutcome::kFormat:
      return kTextDateFormat;
    case DateOutcome::kUsbFailed:
      return kTextDateUsbFailed;
    case DateOutcome::kSendFailed:
      break;
  }
  return kTextDateFailed;
}

namespace {

// Every return of RunSerialDownload passes through here, so the view's last status is always the
// outcome's text.
SerialOutcome Finish(SerialOutcome o, SerialNoView& view) {
  view.SetStatus(OutcomeText(o));
  return o;
}

SerialOutcome Failed(SerialOutcome::Kind kind, Result why) {
  SerialOutcome o;
  o.kind = kind;
  o.why = std::move(why);
  return o;
}

SerialOutcome OverSerial(const SerialJob& job, SerialNoView& view, StopToken stop) {
  SerialComm own;
  // A non-null drivenPort is used without being opened or closed; otherwise the local SerialComm
  // is opened and is destroyed when this function returns.
  Port* port = job.drivenPort;
  if (port == nullptr) {
    Result why;
    if (!OpenSerialNoPort(own, job.portName, job.baudText, why)) return Failed(SerialOutcome::kPortFailed, why);
    port = &own;
  }
  // A handed-over port keeps its owner's stop token; its owner stops it.
  if (port == &own) own.SetStopToken(stop);
  if (job.k420r) {
    // In driven mode the port's line is what its owner set; the switch returns to the
    // rate chosen on this page.
    const uint32_t baud = BaudOfText(job.baudText);
    // The rate is checked again here because a driven port never went through OpenSerialNoPort's
    // check.
    if (baud == 0) return Failed(SerialOutcome::kPortFailed, Result(Rc::InvalidArgument, "no baud rate selected"));
    // A failed switch returns before TransportOpen, so the view sees only the failure text.
    if (Result r = SwitchK420rToPinPad(*port, baud); !r) return Failed(SerialOutcome::kK420rFailed, r);
  }
  view.TransportOpen();
  view.SetStatus(kTextSending);
  SerialOutcome o;
  o.why = SendSerialOverPort(*port, job.serial);
  // The kind follows the Result's truth value: success is kDone, anything else kSendFailed.
  o.kind = o.why ? SerialOutcome::kDone : SerialOutcome::kSendFailed;
  return o;  // the own port closes here; a handed-over one stays open
}

SerialOutcome OverUsb(const SerialJob& job, SerialNoView& view, StopToken stop) {
  ReaderConnection reader;
  if (Result r = reader.Open(); !r) return Failed(SerialOutcome::kUsbFailed, r);
  view.TransportOpen();
  view.SetStatus(kTextSending);
  SerialOutcome o;
  o.why = SendSerialOverUsb(reader, job.serial, stop);
  o.kind = o.why ? SerialOutcome::kDone : SerialOutcome::kSendFailed;
  // The reader is closed after the send whether it succeeded or not; a failed Open returned
  // earlier without a Close.
  reader.Close();
  return o;
}

}  // namespace

SerialOutcome RunSerialDownload(const SerialJob& job, SerialNoView& view, StopToken stop) {
  // A serial that is not exactly 32 printable non-blank characters fails as kSendFailed before any
  // transport is opened.
  if (job.serial.size() != kSerialLength || !IsSerialText(job.serial))
    return Finish(Failed(SerialOutcome::kSendFailed, Result(Rc::InvalidArgument, "not a serial")), view);
  // A handed-over port wins over the M605 tick, so a driven run always goes over the serial
  // console.
  SerialOutcome o = (job.m605 && job.drivenPort == nullptr) ? OverUsb(job, view, stop) : OverSerial(job, view, stop);
  // The log result is kept apart in o.log; a failed append leaves the outcome kDone.
  if (o.ok()) o.log = AppendBarCodeLog(job.serial);
  return Finish(std::move(o), view);
}

DateOutcome RunDateDownload(const std::string& date, const std::string& lastSerial, SerialNoView& view,
                            StopToken stop) {
  DateOutcome o;
  // "0523" passes this check; "523" ends as kFormat without opening the reader.
  if (date.size() != kDateLength) {
    o.kind = DateOutcome::kFormat;
    view.SetDateStatus(OutcomeText(o));
    return o;
  }
  ReaderConnection reader;
  if (Result r = reader.Open(); !r) {
    o.kind = DateOutcome::kUsbFailed;
    o.why = r;
    view.SetDateStatus(OutcomeText(o));
    return o;
  }
  o.why = SendManuDateOverUsb(reader, date, stop);
  o.kind = o.why ? DateOutcome::kDone : DateOutcome::kSendFailed;
  // The log line carries lastSerial, not the date.
  if (o.ok()) o.log = AppendBarCodeLog(lastSerial);
  view.SetDateStatus(OutcomeText(o));
  return o;
}

}  // namespace ol::serialno
