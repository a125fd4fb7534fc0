// orchardline-cli: the tool's jobs without a window.
//
// Conventions shared by every command:
//   --port COMn or an absolute device path names the port;
//   status texts are printed one per line to standard output, as the page would show them (UTF-8);
//   exit 0 on success, 1 on failure, 2 on a usage error (message on standard error).
// Each command lives in its own file and registers itself with a static CliCommand.
#pragma once

#include <string>
#include <vector>

namespace ol::cli {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

using CommandFn = int (*)(const std::vector<std::string>& args);

struct CliCommand {
  CliCommand(const char* name, const char* usage, CommandFn fn);
};

// Simple option reader: "--name value" and "--flag"; the rest are positional arguments.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args);
  // Flags the command knows; any other "--x" is a usage error.
  bool Parse(const std::vector<std::string>& valueOptions, const std::vector<std::string>& flags,
             std::string& error);
  bool Has(const std::string& flag) const;
  std::string Value(const std::string& option, const std::string& def = "") const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::vector<std::string> raw_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> flags_;
  std::vector<std::string> positional_;
};

}  // namespace ol::cli
