#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "platform/Version.h"

namespace ol::cli {
namespace {

std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> registry;
  return registry;
}

const std::vector<Option>& CommonOptions() {
  static const std::vector<Option> common = {
      {"--help", nullptr, "show this help and exit"},
      {"--quiet", nullptr, "no progress line"},
  };
  return common;
}

constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 failure, 2 usage error, 130 stopped by SIGINT or SIGTERM\n"
    "(the run stops at its next check point; a second signal ends it at once).\n";

void PrintOverview(FILE* out) {
  std::fprintf(out,
               "usage: orchardline-cli COMMAND [OPTIONS] [--] [FILE...]\n"
               "       orchardline-cli COMMAND --help\n"
               "       orchardline-cli --version\n\n"
               "The production tool's jobs without a window. Status texts go to standard output,\n"
               "failures also to standard error; on a terminal a progress line is drawn on\n"
               "standard error. Options take their value as --opt VALUE or --opt=VALUE; after --\n"
               "every argument is a file name.\n\ncommands:\n");
  for (const auto& [name, c] : Registry()) std::fprintf(out, "  %-10s %s\n", name.c_str(), c.summary);
  std::fprintf(out, "\n%s", kExitCodes);
}

void PrintCommandHelp(const Command& c) {
  std::printf("usage: orchardline-cli %s %s\n\n%s\n\noptions:\n", c.name, c.synopsis, c.summary);
  std::vector<Option> all = c.options;
  all.insert(all.end(), CommonOptions().begin(), CommonOptions().end());
  for (const Option& o : all) {
    std::string left = o.name;
    if (o.value) left += std::string(" ") + o.value;
    if (o.repeatable) left += " ...";
    std::printf("  %-22s %s\n", left.c_str(), o.help);
  }
  if (c.details && *c.details) std::printf("\n%s", c.details);
  std::printf("\n%s", kExitCodes);
}

// The interrupt: a stop source that lives as long as the process. RequestStop only
// stores an atomic flag and writes to an eventfd, both safe in a signal handler.
StopSource& InterruptSource() {
  // Never destroyed: the signal thread may use it until the process is gone.
  static StopSource* const source = new StopSource;
  return *source;
}
// Lock-free, so both the handler and the signal thread may use it.
std::atomic<int> g_signals{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) {
  if (g_signals.exchange(1) != 0) _exit(kExitInterrupted);
  InterruptSource().RequestStop();
}

}  // namespace

CliCommand::CliCommand(Command command) {
  const std::string name = command.name;
  Registry()[name] = std::move(command);
}

int UsageError(const char* name, const std::string& why) {
  std::fprintf(stderr, "orchardline-cli %s: %s\n", name, why.c_str());
  auto it = Registry().find(name);
  if (it != Registry().end())
    std::fprintf(stderr, "usage: orchardline-cli %s %s\n(orchardline-cli %s --help for more)\n", name,
                 it->second.synopsis, name);
  return kExitUsage;
}

void InstallInterruptHandler() {
  InterruptSource();  // made before a signal can arrive
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in progress returns early
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // From here on the signals are taken by one thread of their own, waiting for them:
  // the calling thread and every thread it starts later keep them blocked, so a signal
  // never lands in a worker that sits in a long call (a library's, or a blocking read)
  // and is seen only when that call returns. Threads started earlier still run the
  // handler. Child processes unblock them again before they start their program.
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
      std::thread([set] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) == 0) OnSignal(sig);
        }
      }).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // no thread: the handler takes them
    }
  });
}

StopToken InterruptToken() { return InterruptSource().Token(); }
bool Interrupted() { return InterruptSource().StopRequested(); }

bool Args::Parse(const std::vector<Option>& options, const std::vector<std::string>& argv, std::string& error) {
  values_.clear();
  flags_.clear();
  positional_.clear();
  std::vector<Option> all = options;
  all.insert(all.end(), CommonOptions().begin(), CommonOptions().end());
  bool onlyFiles = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (onlyFiles || a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyFiles = true;
      continue;
    }
    std::string name = a, value;
    const size_t eq = a.find('=');
    const bool inlineValue = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "-h") name = "--help";
    const Option* opt = nullptr;
    for (const Option& o : all)
      if (name == o.name) opt = &o;
    if (!opt) {
      error = "unknown option " + name + (a.compare(0, 2, "--") == 0 ? "" : " (a file named so goes after --)");
      return false;
    }
    if (!opt->value) {
      if (inlineValue) {
        error = "option " + name + " takes no value";
        return false;
      }
      if (!Has(name)) flags_.push_back(name);
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argv.size()) {
        error = "option " + name + " needs a value (" + opt->value + ")";
        return false;
      }
      value = argv[++i];
    }
    if (!opt->repeatable && !Values(name).empty()) {
      error = "option " + name + " given twice";
      return false;
    }
    values_.emplace_back(name, value);
  }
  return true;
}

bool Args::Has(const std::string& flag) const {
  for (const auto& f : flags_)
    if (f == flag) return true;
  return false;
}

std::string Args::Value(const std::string& option, const std::string& def) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it)
    if (it->first == option) return it->second;
  return def;
}

std::vector<std::string> Args::Values(const std::string& option) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_)
    if (name == option) out.push_back(value);
  return out;
}

}  // namespace ol::cli

int main(int argc, char** argv) {
  using namespace ol::cli;
  if (argc < 2) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || (first == "help" && argc == 2)) {
    PrintOverview(stdout);
    return kExitOk;
  }
  if (first == "--version" || first == "-V") {
    std::printf("orchardline-cli %s\n", ol::kVersion);
    return kExitOk;
  }
  std::string name = first;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (first == "help") {  // "help COMMAND" is "COMMAND --help"
    name = argv[2];
    args = {"--help"};
  }
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    std::fprintf(stderr, "orchardline-cli: unknown %s '%s'\n\n", name[0] == '-' ? "option" : "command",
                 name.c_str());
    PrintOverview(stderr);
    return kExitUsage;
  }
  const Command& command = it->second;
  // --help wins over anything else on the line (before a "--").
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      PrintCommandHelp(command);
      return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
    }
  }
  Args parsed;
  std::string error;
  if (!parsed.Parse(command.options, args, error)) return UsageError(command.name, error);
  try {
    return command.run(parsed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orchardline-cli %s: internal error: %s\n", command.name, e.what());
  } catch (...) {
    std::fprintf(stderr, "orchardline-cli %s: internal error\n", command.name);
  }
  return kExitFailure;
}
