// orchardline-cli cpld FILE.vme: programs the CPLD with the player of the tool folder in
// orchardline.ini ([Cpld] ToolDirectory), printing the console texts and the player's
// output. Exit 0 when the player reported "PASS!".
#include <cstdio>
#include <string>

#include "cli/Cli.h"
#include "cli/ProgressLine.h"
#include "console/Cpld.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "cpld";

int RunCpldCommand(const Args& args) {
  if (args.Positional().size() != 1) return UsageError(kName, "one .vme file is required");
  const std::string file = args.Positional()[0];
  ProgressLine line(!args.Quiet());
  const std::string tool = console::CpldToolDirectory();
  if (tool.empty()) {
    line.Failure(console::kCpldNotInstalled);
    return kExitFailure;
  }
  InstallInterruptHandler();
  PrintConsoleText(console::kCpldStarting);
  auto run = console::RunCpldPlayer(tool, file, InterruptToken());
  if (!run.output.empty()) {
    std::string shown = run.output;
    for (char& c : shown)
      if (c == '\0') c = ' ';
    PrintConsoleText(shown);
    if (shown.back() != '\n') std::fputc('\n', stdout);
  }
  if (!run.error.empty()) std::fprintf(stderr, "%s: %s\n", kName, run.error.c_str());
  if (run.killed && !Interrupted()) std::fprintf(stderr, "%s: the player ran past %u s and was stopped\n", kName,
                                                 console::kCpldTimeLimitMs / 1000);
  PrintConsoleText(console::CpldOutcomeText(run.code));
  if (Interrupted()) return kExitInterrupted;
  return run.code == console::kCpldPass ? kExitOk : kExitFailure;
}

const CliCommand kCpldCommand({
    kName,
    "program the CPLD with a .vme file through the tool's player",
    "[--] FILE.vme",
    "The player is ispVMEmbedded/Version12/VME_usb below [Cpld] ToolDirectory of orchardline.ini.\n",
    {},
    RunCpldCommand});

}  // namespace
}  // namespace ol::cli
