// orchardline-cli download: terminal software download without a window.
//
//   orchardline-cli download --port PORT [--recovery] [--no-delete-temp]
//                            [--install-path DIR] [--loop] FILE...
//
// The files are taken in as the download page takes them: refused kinds are reported
// and skipped; a file that cannot be read, a bad program file or more than 40 files
// end the command. Then the installation is checked, the port opened and the session
// run for one terminal, or with --loop terminal after terminal (with the countdown)
// until SIGINT.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/DownloadCli.h"
#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/Gbk.h"

namespace ol::cli {
namespace {

constexpr const char* kUsage =
    "download --port PORT [--recovery] [--no-delete-temp] [--install-path DIR] [--loop] FILE...";
constexpr size_t kMaxFiles = 40;

void Error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Takes one path into the list as the page's OpenFiles does. Returns false when the
// page would stop taking files (its message is printed).
bool AddFile(const std::string& path, std::vector<DownloadFile>& list) {
  if (list.size() >= kMaxFiles) {
    Error("超过一次下装最多40个文件的限制!");
    return false;
  }
  Classification c;
  if (!ClassifyPath(path, c)) {
    Error(ReadFileFailedText(path));
    return false;
  }
  if (c.kind == FileKind::BadProgramFile) {
    Error(c.refusal.caption + ": " + c.refusal.text);
    return false;
  }
  if (!c.Accepted()) {
    Error(c.refusal.caption + " " + c.refusal.text);
    return true;
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (SameModule(it->record, c.record)) {
      // The page asks; here the file named later replaces the earlier one, as when
      // the operator answers OK.
      Error("模块名为" + GbkToUtf8(FieldText(c.record.moduleName)) + "的文件已经存在, 已覆盖: " + it->path);
      list.erase(it);
      break;
    }
  }
  list.push_back({path, c.record});
  return true;
}

int RunDownload(const std::vector<std::string>& args) {
  Args a(args);
  std::string error;
  if (!a.Parse({"--port", "--install-path"}, {"--recovery", "--no-delete-temp", "--loop"}, error) ||
      a.Value("--port").empty()) {
    Error(error.empty() ? "--port is required" : error);
    Error(std::string("usage: orchardline-cli ") + kUsage);
    return kExitUsage;
  }
  const bool recovery = a.Has("--recovery");
  if (!recovery && a.Positional().empty()) {
    Error("请先打开下装文件!");
    Error(std::string("usage: orchardline-cli ") + kUsage);
    return kExitUsage;
  }

  DownloadJob job;
  job.downloadMode = !recovery;
  job.deleteTempFiles = !a.Has("--no-delete-temp");
  job.ownRun = a.Has("--loop");
  for (const std::string& path : a.Positional()) {
    if (IsEepromImagePath(path)) {
      Error("EEPROM映像请用 eeprom 命令下装: " + path);
      return kExitUsage;
    }
    if (!AddFile(path, job.files)) return kExitFailure;
  }
  if (recovery && !job.files.empty()) {
    std::printf("恢复模式下，文件列表中打开的文件无效!\n");
    job.files.clear();
  }
  if (!recovery && job.files.empty()) {
    Error("请先打开下装文件!");
    return kExitFailure;
  }

  const DownloadConfig config = CheckConfiguration(a.Value("--install-path"));
  if (!config.ok) {
    Error(config.message);
    return kExitFailure;
  }
  job.basePackagePath = config.basePackagePath;

  SerialComm port;
  if (!BeginPortRun(port, a.Value("--port"))) return kExitFailure;
  PrintingView view;
  const int result = RunDownloadWorker(job, view, port);
  EndPortRun(port);
  if (result == 0) return kExitOk;
  // With --loop an interrupt while waiting for the next terminal, after at least one
  // download, is the normal end.
  if (job.ownRun && g_stopRequested && view.SawSuccess() && view.LastStatus() == kTextUserCancelled &&
      view.PreviousStatus() == kTextConnecting)
    return kExitOk;
  return kExitFailure;
}

const CliCommand kDownloadCommand("download", kUsage, RunDownload);

}  // namespace
}  // namespace ol::cli
