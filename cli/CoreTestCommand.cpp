// orchardline-cli coretest: watches one core board as the core board test page does.
//
// The port opens at the given rate (8N1); the day's workbook opens in the data folder's
// History/. Everything the board prints goes to standard output; its reports are
// acknowledged and recorded; each serial request is answered with the next line of the
// serials file (or of standard input). The command ends when the board ends its test
// (step -1), when the port goes away, or on interrupt. Exit 0 when the board ended its
// test and the workbook was written.
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/ProgressLine.h"
#include "coretest/CoreTestSession.h"
#include "platform/DataDir.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "coretest";
constexpr int kSerialTries = 3;  // sends of one serial before the command gives up
constexpr int kPollMs = 100;

// Serials from a file (read at once) or from standard input (a line when asked).
class SerialSource {
 public:
  bool OpenFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = path + ": cannot be read";
      return false;
    }
    std::string line;
    while (std::getline(in, line)) lines_.push_back(Trimmed(line));
    fromFile_ = true;
    return true;
  }
  // The next serial; false when there is none (end of file or input, or interrupt).
  bool Next(std::string& serial) {
    if (fromFile_) {
      if (next_ >= lines_.size()) return false;
      serial = lines_[next_++];
      return true;
    }
    std::string line;
    for (;;) {
      if (Interrupted()) return false;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int rc = poll(&p, 1, kPollMs);
      if (rc <= 0) continue;
      char c = 0;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n <= 0) {
        if (!line.empty()) break;  // the last line without its line end
        return false;
      }
      if (c == '\n') break;
      line += c;
      if (line.size() > 4096) return false;  // not a serial
    }
    serial = Trimmed(line);
    return true;
  }

 private:
  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
  }
  bool fromFile_ = false;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// The session's view: the board's text on standard output, requests to the main loop.
class CliCoreView : public coretest::CoreTestView {
 public:
  explicit CliCoreView(ProgressLine& out) : out_(out) {}

  void AppendLog(const std::string& text) override {
    std::lock_guard<std::mutex> lock(printMu_);
    PrintConsoleText(text);
  }
  void StartWriteTimer() override { Note([&] { writeWanted_ = true; }); }
  void ShowError(const std::string& text) override { out_.Failure(std::string(ol::kTextErrorCaption) + ": " + text); }
  void SerialRequested() override { Note([&] { ++serialRequests_; }); }
  void TestEnded() override { Note([&] { ended_ = true; }); }

  struct Pending {
    bool write = false;
    int serialRequests = 0;
    bool ended = false;
  };
  // Waits up to ms for something to do and takes it.
  Pending Take(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return writeWanted_ || serialRequests_ > 0 || ended_; });
    Pending p{writeWanted_, serialRequests_, ended_};
    writeWanted_ = false;
    serialRequests_ = 0;
    return p;
  }
  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(printMu_);
    out_.Status(line);
  }

 private:
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    cv_.notify_all();
  }
  ProgressLine& out_;
  std::mutex printMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writeWanted_ = false;
  int serialRequests_ = 0;
  bool ended_ = false;
};

int RunCoreTest(const Args& a) {
  const std::string port = a.Value("--port");
  if (port.empty()) return UsageError(kName, "--port is required");
  if (!a.Positional().empty()) return UsageError(kName, "no file arguments are taken (use --serials FILE)");
  const std::string baudText = a.Value("--baud", "115200");
  char* end = nullptr;
  const long baud = std::strtol(baudText.c_str(), &end, 10);
  if (baudText.empty() || *end != '\0' || baud < 50 || baud > 4000000)
    return UsageError(kName, "--baud needs a rate such as 115200, 57600, 38400, 28800 or 9600");

  ProgressLine out(false);
  SerialSource serials;
  std::string error;
  if (!a.Value("--serials").empty()) {
    if (!serials.OpenFile(a.Value("--serials"), error)) {
      out.Failure(error);
      return kExitFailure;
    }
  }

  InstallInterruptHandler();
  CliCoreView view(out);
  coretest::CoreTestSession session(view, HistoryDirectory());
  const auto opened = session.Open(port, static_cast<uint32_t>(baud));
  if (!opened.portOk) {
    out.Failure(std::string(coretest::kTextPortBusy) + " (" + opened.portError.detail + ")");
    return kExitFailure;
  }
  if (!opened.workbookOk) out.Failure(std::string(coretest::kTextNoWorkbook) + "(" + opened.workbookError.detail + ")");
  if (!opened.monitorOk) {
    session.Close();
    return kExitFailure;
  }
  view.Line(coretest::kTextPortOpened);

  bool ended = false, lost = false, gaveUp = false, saveFailed = false;
  while (!ended && !Interrupted()) {
    const auto p = view.Take(kPollMs);
    if (p.write && !session.WritePending().ok()) saveFailed = true;
    for (int i = 0; i < p.serialRequests && !gaveUp && !Interrupted(); ++i) {
      std::string serial;
      if (!serials.Next(serial)) {
        if (!Interrupted()) out.Failure("no serial number left for the board");
        gaveUp = true;
        break;
      }
      bool sent = false;
      for (int t = 0; t < kSerialTries && !sent && !Interrupted(); ++t) {
        bool attempted = false;
        sent = session.SendSerial(serial, InterruptToken(), &attempted);
        if (!attempted) break;  // the board no longer waits (a later step closed the window)
      }
      if (!sent && session.SerialEntryOpen() && !Interrupted()) gaveUp = true;
    }
    if (gaveUp) break;
    if (p.ended) ended = true;
    if (session.MonitorLost()) {
      out.Failure(std::string(coretest::kTextPortClosed) + " (" + port + ": the port went away)");
      lost = true;
      break;
    }
  }
  const std::string path = session.Workbook().Path();
  const Result closed = session.Close();
  if (!closed.ok()) {
    saveFailed = true;
    out.Failure(std::string(coretest::kTextSaveFailed) + " (" + closed.detail + ")");
  }
  view.Line(coretest::kTextPortClosed);
  if (Interrupted()) return kExitInterrupted;
  if (ended && opened.workbookOk && !saveFailed && !lost && !gaveUp) {
    view.Line("测试记录: " + path);
    return kExitOk;
  }
  out.Failure(ended ? "the workbook was not written" : "the board did not end its test");
  return kExitFailure;
}

const CliCommand kCoreTestCommand({
    kName,
    "watch a core board's self-test, send its serial number and record it in the day's workbook",
    "--port PORT [--baud N] [--serials FILE]",
    "The board's reports are acknowledged and recorded in History/YYYYMMDD.xls of the data folder\n"
    "(sheet \"Local\"); everything the board prints goes to standard output. Each serial request is\n"
    "answered with the next line of FILE, or of standard input without --serials (an empty line\n"
    "keeps the board's own serial). The command ends when the board ends its test, when the port\n"
    "goes away, or on interrupt. Exit 0 when the board ended its test and the workbook was written.\n",
    {
        {"--port", "PORT", "COMn or a device path"},
        {"--baud", "N", "line rate (default 115200), 8N1"},
        {"--serials", "FILE", "serial numbers, one a line (default: standard input)"},
    },
    RunCoreTest,
});

}  // namespace
}  // namespace ol::cli
