// orchardline-cli download: terminal software download without a window, on one port or
// on several at once (one station per port).
//
// The files are taken in as the download page takes them: refused kinds are reported
// and skipped; a file that cannot be read, a bad program file or more than 40 files
// end the command. Then the installation is checked and every port runs its own
// session (own port, own view, own thread): one terminal each, or with --loop terminal
// after terminal (with the countdown) until interrupted. A station that fails (port
// missing, terminal refusing) ends alone; the others go on.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "cli/DownloadCli.h"
#include "cli/ProgressLine.h"
#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/FileList.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/Gbk.h"
#include "serial/SerialComm.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "download";
// Offers one path to the list as the page's OpenFiles does (download/FileList.h) and
// prints what the page would show. A duplicate module replaces the earlier file, as when
// the operator answers OK. Returns false when the page would stop taking files.
bool AddFile(ProgressLine& out, const std::string& path, DownloadFileList& list) {
  const FileOffer offer = list.Offer(path);
  const FileRefusal& m = offer.message;
  const std::string text = m.caption.empty() ? m.text : m.caption + ": " + m.text;
  switch (offer.step) {
    case FileOffer::kAdd:
      return list.Accept(offer);
    case FileOffer::kDuplicate:
      out.Failure("模块名为" + GbkToUtf8(FieldText(offer.record.moduleName)) + "的文件已经存在, 已覆盖: " +
                  list.Files()[offer.duplicateIndex].path);
      return list.Accept(offer);
    case FileOffer::kSkip:
      out.Failure(text);
      return true;
    case FileOffer::kStop:
      break;
  }
  out.Failure(text);
  return false;
}

// One port's run.
struct Station {
  std::string name;
  std::unique_ptr<StationView> view;
  std::string openError;  // the port could not be opened
  std::string crash;      // the worker failed unexpectedly
  int rc = 1;
  double seconds = 0;
  std::thread thread;
};

void RunStation(Station& st, const DownloadJob& job) {
  try {
    SerialComm port;
    std::string error;
    if (!OpenDownloadPort(port, st.name, error)) {
      st.openError = error;
      return;
    }
    port.SetStopToken(InterruptToken());
    const auto t0 = std::chrono::steady_clock::now();
    st.rc = RunDownloadWorker(job, *st.view, port);
    st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    port.Close();
  } catch (const std::exception& e) {
    st.crash = e.what();
  } catch (...) {
    st.crash = "unknown error";
  }
}

std::string Terminals(unsigned n) { return std::to_string(n) + (n == 1 ? " terminal" : " terminals"); }

enum class Outcome { Done, Stopped, Failed };

// The station's result line and outcome.
Outcome Describe(const Station& st, bool loop, std::string& line) {
  line = st.name + ": ";
  if (!st.openError.empty()) {
    line += "failed: " + st.openError;
    return Outcome::Failed;
  }
  if (!st.crash.empty()) {
    line += "failed: internal error: " + st.crash;
    return Outcome::Failed;
  }
  const StationView& v = *st.view;
  const unsigned done = v.Countdowns();
  if (Interrupted() && (v.LastStatus() == kTextUserCancelled || (loop && st.rc == 0))) {
    line += "stopped: " + Terminals(done) + " downloaded";
    return Outcome::Stopped;
  }
  if (st.rc == 0 && !loop) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", st.seconds);
    line += std::string("done: terminal downloaded in ") + secs + " s";
    return Outcome::Done;
  }
  line += "failed: " + v.LastStatus();
  if (v.LastStatus() == kTextDownloading && v.FrameTotal() > 0)
    line += " (at frame " + std::to_string(v.FramePos()) + " of " + std::to_string(v.FrameTotal()) + ")";
  if (loop && done > 0) line += ", after " + Terminals(done) + " downloaded";
  return Outcome::Failed;
}

int RunDownload(const Args& a) {
  const std::vector<std::string> ports = a.Values("--port");
  if (ports.empty()) return UsageError(kName, "--port is required");
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (ports[i] == ports[j]) return UsageError(kName, "port " + ports[i] + " is given twice");
  const bool recovery = a.Has("--recovery");
  if (NeedsFiles(!recovery, a.Positional().size())) return UsageError(kName, kTextNoFilesOpened);

  ProgressLine out(!a.Quiet());
  DownloadJob job;
  job.downloadMode = !recovery;
  job.deleteTempFiles = !a.Has("--no-delete-temp");
  job.ownRun = a.Has("--loop");
  DownloadFileList list;
  for (const std::string& path : a.Positional()) {
    if (IsEepromImagePath(path)) return UsageError(kName, "EEPROM映像请用 eeprom 命令下装: " + path);
    if (!AddFile(out, path, list)) return kExitFailure;
  }
  if (recovery && !list.Empty()) {
    out.Status(kTextRecoveryIgnoresFiles);
    list.Clear();
  }
  if (NeedsFiles(job.downloadMode, list.Count())) {
    out.Failure(kTextNoFilesOpened);
    return kExitFailure;
  }
  job.files = list.Files();

  const DownloadConfig config = CheckConfiguration(a.Value("--install-path"));
  if (!config.ok) {
    out.Failure(config.message);
    return kExitFailure;
  }
  job.basePackagePath = config.basePackagePath;

  InstallInterruptHandler();
  const bool several = ports.size() > 1;
  std::vector<Station> stations(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    stations[i].name = ports[i];
    stations[i].view = std::make_unique<StationView>(out, several ? ports[i] : std::string(), InterruptToken());
  }
  // Each station reads the job only; its session, port and view are its own.
  for (Station& st : stations) st.thread = std::thread([&st, &job] { RunStation(st, job); });
  for (Station& st : stations) st.thread.join();

  size_t done = 0, failed = 0;
  unsigned terminals = 0;
  for (const Station& st : stations) {
    std::string line;
    const Outcome o = Describe(st, job.ownRun, line);
    terminals += st.view->Countdowns();
    if (o == Outcome::Failed) {
      ++failed;
      out.Failure(line);
    } else {
      done += o == Outcome::Done ? 1 : 0;
      out.Status(line);
    }
  }
  if (several) {
    std::string summary = "download: ";
    if (Interrupted())
      summary += "stopped; " + Terminals(terminals) + " downloaded on " + std::to_string(ports.size()) + " ports";
    else if (failed == 0)
      summary += "all " + std::to_string(ports.size()) + " ports done";
    else
      summary += std::to_string(failed) + " of " + std::to_string(ports.size()) + " ports failed";
    if (failed > 0 && !Interrupted())
      out.Failure(summary);
    else
      out.Status(summary);
  }
  if (Interrupted()) return kExitInterrupted;
  return failed == 0 && done == stations.size() ? kExitOk : kExitFailure;
}

const CliCommand kDownloadCommand({
    kName,
    "put program modules into terminals (several ports at once)",
    "--port PORT [--port PORT ...] [--loop] [--recovery] [--no-delete-temp] [--install-path DIR] [--] FILE...",
    "The files are program modules and OS packages as the download page takes them (at most 40;\n"
    "a module named twice: the later file wins). Each --port is a station with its own session:\n"
    "status lines then begin with the port, one station failing never stops the others, and\n"
    "each station ends with a result line (\"COM3: done: ...\", \"COM3: failed: <reason>\"),\n"
    "followed by a summary line when there are several.\n"
    "Without --loop each station serves one terminal; with --loop it counts down and serves the\n"
    "next terminal until interrupted (Ctrl-C), which exits 130 after the result lines.\n"
    "The progress line shows the probe count while waiting for a terminal, the negotiation\n"
    "step, then the frames sent (1 KiB each) with rate and time left.\n"
    "Exit 0 only when every station downloaded its terminal.\n",
    {
        {"--port", "PORT", "COMn or a device path; repeat for several stations", true},
        {"--loop", nullptr, "terminal after terminal until interrupted"},
        {"--recovery", nullptr, "recovery mode: the base system package only (files are ignored)"},
        {"--no-delete-temp", nullptr, "keep the temporary files before final inspection"},
        {"--install-path", "DIR", "the payment-product installation (default: the settings')"},
    },
    RunDownload,
});

}  // namespace
}  // namespace ol::cli
