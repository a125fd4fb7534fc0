// orchardline-cli: the tool's jobs without a window.
//
// Conventions shared by every command:
//   --port COMn or an absolute device path names the port;
//   status texts go one per line to standard output, as the page would show them (UTF-8);
//   failures also go to standard error, and a run ends with one result line;
//   on a terminal a progress line is drawn on standard error (cli/ProgressLine.h);
//   --help prints the command's help on standard output; --quiet drops the progress line;
//   exit 0 on success, 1 on failure, 2 on a usage error (message on standard error),
//   130 when SIGINT or SIGTERM stopped the run.
//
// Adding a command: one file cli/<Name>Command.cpp with
//
//   int RunName(const Args& args) { ... return kExitOk; }
//   const CliCommand kName({
//       "name", "one line for the command list", "--port PORT [--count N] FILE",
//       "Paragraphs shown by `orchardline-cli name --help` after the options.\n",
//       {{"--port", "PORT", "the port: COMn or a device path"},
//        {"--count", "N", "how many terminals (default 1)"},
//        {"--verify", nullptr, "read back and compare"}},
//       RunName});
//
// The parser takes "--opt value", "--opt=value", flags, and "--" (everything after it is
// a file name); an option the command does not list is a usage error, never a file name.
// A long run arms the interrupt (InstallInterruptHandler), hands InterruptToken() to its
// ports (SetStopToken) and views, and returns kExitInterrupted when Interrupted().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/StopToken.h"

namespace ol::cli {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitInterrupted = 130 };

struct Option {
  const char* name;               // "--port"
  const char* value = nullptr;    // "PORT" when the option takes a value; nullptr: a flag
  const char* help = "";          // one line for --help
  bool repeatable = false;        // may be given more than once (Values() keeps them all)
};

class Args {
 public:
  // Reads argv (after the command name) against the command's options and the common
  // ones (--help, --quiet). False with the reason in error on a usage error.
  bool Parse(const std::vector<Option>& options, const std::vector<std::string>& argv, std::string& error);

  bool Has(const std::string& flag) const;  // a flag was given
  // The last value given for an option, or def.
  std::string Value(const std::string& option, const std::string& def = "") const;
  // Every value given for an option, in order.
  std::vector<std::string> Values(const std::string& option) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  bool Quiet() const { return Has("--quiet"); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> flags_;
  std::vector<std::string> positional_;
};

struct Command {
  const char* name;
  const char* summary;   // one line for the command list
  const char* synopsis;  // what follows "orchardline-cli NAME " in the usage line
  const char* details;   // text after the options in NAME --help ("" for none)
  std::vector<Option> options;
  int (*run)(const Args& args);
};

// Registers a command (a static object per command file).
struct CliCommand {
  explicit CliCommand(Command command);
};

// Prints "orchardline-cli NAME: why" and the command's usage line on standard error and
// returns kExitUsage.
int UsageError(const char* name, const std::string& why);

// The process's stop request for SIGINT and SIGTERM. The first signal requests the stop
// (waking every port read that holds the token); a second one ends the process at once
// with 130. Installed without SA_RESTART.
void InstallInterruptHandler();
StopToken InterruptToken();
bool Interrupted();

}  // namespace ol::cli
