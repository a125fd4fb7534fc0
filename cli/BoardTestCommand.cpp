// orchardline-cli boardtest: the card reader and PIN pad test of mode "612R/K420R".
// Tests --count devices one after the other (the next device is expected on the same
// port right after the previous one passed); a failed device ends the run. Exit 0 when
// every device passed.
#include <cstdlib>
#include <string>

#include "cli/BoardTestCli.h"
#include "cli/Cli.h"
#include "console/BoardTest.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "boardtest";

int RunBoardTestCommand(const Args& args) {
  const std::string port = args.Value("--port");
  if (port.empty()) return UsageError(kName, "--port is required");
  const int count = std::atoi(args.Value("--count", "1").c_str());
  if (count < 1) return UsageError(kName, "--count must be 1 or more");
  InstallInterruptHandler();
  ProgressLine line(!args.Quiet());
  CliBoardView view(count);
  auto result = console::RunBoardTest(port, view, InterruptToken());
  if (Interrupted()) return kExitInterrupted;
  if (!result.portOpened) {
    line.Failure(std::string(kName) + ": " + port + " could not be opened");
    return kExitFailure;
  }
  line.Status(std::to_string(result.passed) + " of " + std::to_string(count) + " devices passed");
  return result.passed == count && result.failed == 0 ? kExitOk : kExitFailure;
}

const CliCommand kBoardTestCommand({
    kName,
    "test card readers with PIN pads (mode 612R/K420R)",
    "--port PORT [--count N]",
    "Runs the five steps on each device; a failed device ends the run.\n",
    {{"--port", "PORT", "the port: COMn or a device path"},
     {"--count", "N", "how many devices to test (default 1)"}},
    RunBoardTestCommand});

}  // namespace
}  // namespace ol::cli
