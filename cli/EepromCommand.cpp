// orchardline-cli eeprom: sends one EEPROM image to N terminals in turn.
//
// The image is read (and refused when over 8192 bytes) before the port is opened.
// Each terminal announces itself with '@'; the command ends after N images were sent
// (default 1), or when interrupted while waiting for a terminal. Exit 0 when every
// image was acknowledged by its terminal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/DownloadCli.h"
#include "cli/ProgressLine.h"
#include "download/DownloadConfig.h"
#include "download/EepromDownload.h"
#include "download/TerminalFiles.h"
#include "platform/Gbk.h"
#include "serial/SerialComm.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "eeprom";

int RunEeprom(const Args& a) {
  if (a.Value("--port").empty()) return UsageError(kName, "--port is required");
  if (a.Positional().size() != 1) return UsageError(kName, "exactly one image file is needed");
  const std::string countText = a.Value("--count", "1");
  char* end = nullptr;
  const long count = std::strtol(countText.c_str(), &end, 10);
  if (countText.empty() || *end != '\0' || count < 1 || count > 1000000)
    return UsageError(kName, "--count needs a number from 1 to 1000000");

  ProgressLine out(!a.Quiet());
  const std::string& path = a.Positional()[0];
  EepromJob job;
  std::string error;
  if (!LoadEepromImage(path, job.image, error)) {
    out.Failure(error);
    return kExitFailure;
  }
  job.description = a.Value("--description", GbkToUtf8(ReadEepromInfo(job.image).description));
  job.maxImages = static_cast<uint32_t>(count);

  SerialComm port;
  if (!OpenDownloadPort(port, a.Value("--port"), error)) {
    out.Failure(error);
    return kExitFailure;
  }
  InstallInterruptHandler();
  port.SetStopToken(InterruptToken());
  StationView view(out, "", InterruptToken());
  const EepromResult r = RunEepromWorker(job, view, port);
  port.Close();
  char line[128];
  std::snprintf(line, sizeof line, "EEPROM映像下装: %u/%u 成功", r.accepted, static_cast<uint32_t>(count));
  if (r.accepted == static_cast<uint32_t>(count)) {
    out.Status(line);
    return kExitOk;
  }
  out.Failure(line);
  return Interrupted() ? kExitInterrupted : kExitFailure;
}

const CliCommand kEepromCommand({
    kName,
    "send one EEPROM image to terminal after terminal",
    "--port PORT [--description TEXT] [--count N] [--] FILE",
    "FILE is a .C02 or .C64 image of at most 8192 bytes. Each terminal announces itself with '@';\n"
    "the command ends after N images were sent, or when interrupted while waiting for a terminal.\n"
    "Exit 0 when every image was acknowledged by its terminal.\n",
    {
        {"--port", "PORT", "COMn or a device path"},
        {"--description", "TEXT", "module description (default: the image's own)"},
        {"--count", "N", "how many terminals to serve (default 1)"},
    },
    RunEeprom,
});

}  // namespace
}  // namespace ol::cli
