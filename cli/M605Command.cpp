// orchardline-cli m605-time: sets the PC's time in M605 terminals over PC/SC, one after
// the other, as the "其他" page's mode "M605设置" does. Ends after --count terminals
// (default 1; 0: until interrupted). Exit 0 when every terminal answered "END".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/Cli.h"
#include "cli/ProgressLine.h"
#include "console/M605Time.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "m605-time";

int RunM605Command(const Args& args) {
  const int count = std::atoi(args.Value("--count", "1").c_str());
  if (count < 0) return UsageError(kName, "--count must be 0 (until interrupted) or more");
  InstallInterruptHandler();
  ProgressLine line(!args.Quiet());
  console::M605TimeOptions options;
  options.maxTerminals = count;
  auto r = console::RunM605Time(
      [](const std::string& text) { PrintConsoleText(text); },
      InterruptToken(), options);
  line.Status(std::to_string(r.succeeded) + " of " + std::to_string(r.served) + " terminals set");
  if (Interrupted()) return count == 0 && r.succeeded == r.served ? kExitOk : kExitInterrupted;
  return r.succeeded == r.served && r.served == count ? kExitOk : kExitFailure;
}

const CliCommand kM605Command({
    kName,
    "set the PC's time in M605 terminals over PC/SC",
    "[--count N]",
    "Polls the readers; each terminal found gets the time and is released.\n",
    {{"--count", "N", "how many terminals (default 1; 0: until interrupted)"}},
    RunM605Command});

}  // namespace
}  // namespace ol::cli
