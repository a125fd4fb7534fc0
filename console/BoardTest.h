// The board test of mode "612R/K420R": a fixed five-step dialogue with a card reader and
// its PIN pad over a serial port, device after device.
//
// Steps: 1 reader mode, 2 boot and factory versions, 3 the PIN pad as the reader's
// default device, 4 the PIN pad's rate (sent at 115200, then at 28800; only the 28800
// acknowledgement counts), 5 the PIN pad version. After each device the operator is asked
// (BoardTestView::Ask) whether to go on; after a failed device whether to test again.
// The run ends on Cancel, on the stop, or when the port cannot be opened.
//
// Threads: runs on the caller's thread. The stop token is the test running flag; it is
// also the port's stop token, so every read ends at once. No exception leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/BoardTestView.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

// The fixed command bytes.
extern const std::vector<uint8_t> kBoardReaderMode;      // step 1
extern const std::vector<uint8_t> kBoardBootVersion;     // step 2a
extern const std::vector<uint8_t> kBoardFactoryVersion;  // step 2b
extern const std::vector<uint8_t> kBoardPinpadDefault;   // step 3
extern const std::vector<uint8_t> kBoardPinpadRate115k;  // step 4a
extern const std::vector<uint8_t> kBoardPinpadRate28k;   // step 4b
extern const std::vector<uint8_t> kBoardPinpadVersion;   // step 5
extern const std::vector<uint8_t> kBoardPinpadAck;       // the 4a/4b acknowledgement

// A reader frame as received: start 02/F6 (1000 ms), length high byte first (100 ms),
// the data (200 ms), check and end byte (100 ms).
struct ReaderFrame {
  bool complete = false;       // every part came in full
  bool accepted = false;       // complete, and the check byte matched or the end byte is 03
  std::vector<uint8_t> data;   // the data bytes read (possibly fewer than announced)
};
ReaderFrame ReceiveReaderFrame(Port& port);

struct BoardTestResult {
  bool portOpened = false;
  int passed = 0;   // devices that passed every step
  int failed = 0;   // failed cycles
};

// Opens portName (a port list entry or a device path) at 115200 8N1 and runs devices
// until Cancel or the stop; the port is closed at the end.
BoardTestResult RunBoardTest(const std::string& portName, BoardTestView& view, const StopToken& stop);
// The same on a port the caller has opened (at any rate; it is set to 115200 8N1). The
// port is closed at the end.
BoardTestResult RunBoardTestOn(Port& port, BoardTestView& view, const StopToken& stop);

}  // namespace ol::console
