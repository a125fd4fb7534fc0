// USB throughput test: random blocks echoed by the device over its USB virtual serial port.
//
// The port is open at 115200 8N1 when RunUsbTest is called. Handshake: the tool sends
// 'X' (or whatever byte the device last answered) every 300 ms until the device answers
// 'P', then sends 'Q'. Each cycle: the length n (1..4096) as 4 bytes low byte first; the
// device answers "OK" (go on) or "OV" (the test ends, no error); then n random bytes,
// which the device echoes within 1000 ms + 1 ms per byte. A failed cycle waits 1100 ms
// and discards input; three consecutive failures end the test. On a stop (or when
// maxCycles have run) the tool sends "EXIT". The port is closed at the end.
//
// Threads: runs on the caller's thread (the page's run host, the command line). The
// stop token is the test running flag; the port's stop token should be the same so that
// reads end at once. No exception leaves RunUsbTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/BoardTestView.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol::console {

struct UsbTestOptions {
  int maxCycles = 0;     // 0: until stop, "OV" or three consecutive errors (the page)
  bool seeded = false;   // tests: a fixed seed instead of the clock
  uint32_t seed = 0;
};

enum class UsbTestEnd { Stopped, Overflow, TooManyErrors, CyclesDone, PortGone };

struct UsbTestResult {
  UsbTestEnd end = UsbTestEnd::Stopped;
  bool handshake = false;   // the device answered 'P'
  int cycles = 0;           // cycles started
  int passed = 0;           // cycles whose echo came back whole and equal
  int errors = 0;           // total error count
  uint64_t rateTotal = 0;   // sum of the per-cycle rates, KB/s
};

// The rate of one cycle: n bytes out and n back in elapsedUs (at least 1 ms), in KB/s,
// each division discarding its fraction.
uint64_t UsbRateKBps(uint64_t n, uint64_t elapsedUs);
// The console's hexadecimal dump: six blanks, "%02x " per byte, "\r\n" and six blanks
// after every 25th byte, "\r\n" at the end.
std::string UsbHexDump(const uint8_t* data, size_t n);

UsbTestResult RunUsbTest(Port& port, BoardTestView& view, const StopToken& stop, const UsbTestOptions& options = {});

}  // namespace ol::console
