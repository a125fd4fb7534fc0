#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace ol::cli {
namespace {

struct Entry {
  const char* usage;
  CommandFn fn;
};

std::map<std::string, Entry>& Registry() {
  static std::map<std::string, Entry> registry;
  return registry;
}

void PrintUsage() {
  std::fprintf(stderr, "usage: orchardline-cli COMMAND [OPTIONS]\n\ncommands:\n");
  for (const auto& [name, entry] : Registry()) std::fprintf(stderr, "  %s\n", entry.usage);
}

}  // namespace

CliCommand::CliCommand(const char* name, const char* usage, CommandFn fn) {
  Registry()[name] = Entry{usage, fn};
}

Args::Args(const std::vector<std::string>& args) : raw_(args) {}

bool Args::Parse(const std::vector<std::string>& valueOptions, const std::vector<std::string>& flags,
                 std::string& error) {
  values_.clear();
  flags_.clear();
  positional_.clear();
  for (size_t i = 0; i < raw_.size(); ++i) {
    const std::string& a = raw_[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      bool known = false;
      for (const auto& v : valueOptions) {
        if (a == v) {
          if (i + 1 >= raw_.size()) {
            error = "option " + a + " needs a value";
            return false;
          }
          values_.emplace_back(a, raw_[++i]);
          known = true;
          break;
        }
      }
      if (known) continue;
      for (const auto& f : flags) {
        if (a == f) {
          flags_.push_back(a);
          known = true;
          break;
        }
      }
      if (!known) {
        error = "unknown option " + a;
        return false;
      }
    } else {
      positional_.push_back(a);
    }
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

}  // namespace ol::cli

int main(int argc, char** argv) {
  using namespace ol::cli;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage();
    return argc < 2 ? kExitUsage : kExitOk;
  }
  auto it = Registry().find(argv[1]);
  if (it == Registry().end()) {
    std::fprintf(stderr, "orchardline-cli: unknown command '%s'\n", argv[1]);
    PrintUsage();
    return kExitUsage;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.fn(args);
}
