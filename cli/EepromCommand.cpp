// orchardline-cli eeprom: sends one EEPROM image to N terminals in turn.
//
//   orchardline-cli eeprom --port PORT [--description TEXT] [--count N] FILE
//
// The image is read (and refused when over 8192 bytes) before the port is opened.
// Each terminal announces itself with '@'; the command ends after N images were sent
// (default 1), or on SIGINT while waiting for a terminal. Exit 0 when every image
// was acknowledged by its terminal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/DownloadCli.h"
#include "download/DownloadConfig.h"
#include "download/EepromDownload.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/Gbk.h"

namespace ol::cli {
namespace {

constexpr const char* kUsage = "eeprom --port PORT [--description TEXT] [--count N] FILE";

int Usage(const std::string& why) {
  std::fprintf(stderr, "%s\nusage: orchardline-cli %s\n", why.c_str(), kUsage);
  return kExitUsage;
}

int RunEeprom(const std::vector<std::string>& args) {
  Args a(args);
  std::string error;
  if (!a.Parse({"--port", "--description", "--count"}, {}, error)) return Usage(error);
  if (a.Value("--port").empty()) return Usage("--port is required");
  if (a.Positional().size() != 1) return Usage("exactly one image file is needed");
  const std::string countText = a.Value("--count", "1");
  char* end = nullptr;
  const long count = std::strtol(countText.c_str(), &end, 10);
  if (countText.empty() || *end != '\0' || count < 1 || count > 1000000) return Usage("--count needs a number from 1");

  const std::string& path = a.Positional()[0];
  EepromJob job;
  if (!LoadEepromImage(path, job.image, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitFailure;
  }
  job.description = a.Value("--description", GbkToUtf8(ReadEepromInfo(job.image).description));
  job.maxImages = static_cast<uint32_t>(count);

  SerialComm port;
  if (!BeginPortRun(port, a.Value("--port"))) return kExitFailure;
  PrintingView view;
  const EepromResult r = RunEepromWorker(job, view, port);
  EndPortRun(port);
  std::printf("EEPROM映像下装: %u/%u 成功\n", r.accepted, static_cast<uint32_t>(count));
  return r.accepted == static_cast<uint32_t>(count) ? kExitOk : kExitFailure;
}

const CliCommand kEepromCommand("eeprom", kUsage, RunEeprom);

}  // namespace
}  // namespace ol::cli
