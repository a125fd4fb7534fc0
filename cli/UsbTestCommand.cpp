// orchardline-cli usbtest: the USB throughput test over a terminal's USB serial port.
// Runs until --cycles cycles are done (then sends "EXIT"), the device answers "OV",
// three consecutive errors, or an interrupt. Exit 0 when no cycle failed.
#include <cstdlib>
#include <string>

#include "cli/BoardTestCli.h"
#include "cli/Cli.h"
#include "console/UsbTest.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "usbtest";

int RunUsbTestCommand(const Args& args) {
  const std::string portName = args.Value("--port");
  if (portName.empty()) return UsageError(kName, "--port is required");
  // atoi yields 0 for text that is not a number, so "--cycles abc" runs until interrupted; only
  // negative values are refused.
  const int cycles = std::atoi(args.Value("--cycles", "0").c_str());
  if (cycles < 0) return UsageError(kName, "--cycles must be 0 (until interrupted) or more");
  InstallInterruptHandler();
  ProgressLine line(!args.Quiet());
  SerialComm port;
  // A name starting with '/' is used as a device path. Any other name must map to a port number
  // from 1 to 1024.
  if (!portName.empty() && portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    const int number = PortNumberFromName(portName);
    if (number < 1 || number > 1024) return UsageError(kName, "not a port: " + portName);
    port.SetPort(number);
  }
  port.SetStopToken(InterruptToken());
  // The line is fixed at 115200. A failure in any of the three steps reports the port's last open
  // result.
  if (!port.Open() || !port.Setup() || !port.SetLine(115200)) {
    line.Failure(std::string(kName) + ": " + portName + ": " + port.LastOpenResult().detail);
    return kExitFailure;
  }
  CliBoardView view(0);
  console::UsbTestOptions options;
  options.maxCycles = cycles;
  auto r = console::RunUsbTest(port, view, InterruptToken(), options);
  // The mean rate is rateTotal divided by the number of passed cycles, or 0 when none passed. For
  // example, 3000 over 3 passes gives 1000.
  line.Status("cycles " + std::to_string(r.cycles) + ", passed " + std::to_string(r.passed) + ", errors " +
              std::to_string(r.errors) + ", mean rate " +
              std::to_string(r.passed ? r.rateTotal / static_cast<uint64_t>(r.passed) : 0) + " KB/s");
  // An interrupt is checked first, so a stopped run exits 130 even when the handshake never
  // completed.
  if (Interrupted()) return kExitInterrupted;
  if (!r.handshake) {
    line.Failure(std::string(kName) + ": the device did not answer the handshake");
    return kExitFailure;
  }
  // Success needs both zero errors and an end other than PortGone.
  return r.errors == 0 && r.end != console::UsbTestEnd::PortGone ? kExitOk : kExitFailure;
}

const CliCommand kUsbTestCommand({
    kName,
    "measure a terminal's USB serial throughput with echoed random blocks",
    "--port PORT [--cycles N]",
    "Ends after N cycles (0: until interrupted), on \"OV\" or after three errors in a row.\n",
    {{"--port", "PORT", "the USB serial port: COMn or a device path"},
     {"--cycles", "N", "how many cycles (default 0: until interrupted)"}},
    RunUsbTestCommand});

}  // namespace
}  // namespace ol::cli
