// orchardline-cli console: serves a terminal's test program as the "其他" page's console
// mode does, without a window.
//
//   orchardline-cli console --port PORT [--dial NUMBER] [--config FILE] [--img FILE]
//                           [--serial-category C --serial-version V --barcode B]
//                           [--test-file FILE ...] [--install-path DIR]
//                           [--k420] [--k420-burn FILE] [--work-order TEXT]
//
// The terminal's text goes to standard output (UTF-8). Requests that need a file take
// the one given (none given: as a cancelled dialog); "@SetSerial" writes the serial
// composed from the three serial options over the console port. With --test-file every
// configuration download is followed by the 83XX test file download over the console's
// port, as the download page runs it for the page. --k420 runs the connection in K420
// check mode: the burn through the boot loader's run on the console's port (with
// --k420-burn), the History line, then the board's test mode. When standard input is a
// terminal, typed keys go to the terminal as the page's keyboard sends them. The run
// ends when the terminal's port closes or on an interrupt.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "bootload/BootFiles.h"
#include "bootload/BootView.h"
#include "bootload/BootWorker.h"
#include "cli/Cli.h"
#include "cli/DownloadCli.h"
#include "cli/ProgressLine.h"
#include "console/ConsolePort.h"
#include "console/ConsoleSession.h"
#include "console/K420Check.h"
#include "console/K420History.h"
#include "console/SetTimeThread.h"
#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/FileList.h"
#include "download/TerminalFiles.h"
#include "platform/Clock.h"
#include "platform/DataDir.h"
#include "serial/SerialComm.h"
#include "serialno/Exchanges.h"
#include "serialno/SerialNumber.h"

namespace ol::cli {
namespace {

using namespace ol::console;

class PrintingConsole : public ConsoleView {
 public:
  std::string configPath;
  std::string imagePath;
  std::atomic<int> refusals{0};

  void Append(const std::string& utf8) override {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
  }
  void SetColour(Colour colour) override {
    if (isatty(STDOUT_FILENO)) std::fputs(colour == Colour::Red ? "\x1b[31m" : "\x1b[0m", stdout);
  }
  void ConsoleAnswered() override {}
  std::string ChooseFile(const std::string& kind) override { return kind == "img" ? imagePath : configPath; }
  void ShowMessage(const std::string& utf8) override {
    ++refusals;
    std::fprintf(stderr, "%s\n", utf8.c_str());
  }
  void FilesChanged() override {}
};

// Raw keyboard input while the run lasts; the terminal's settings come back on exit.
class RawKeys {
 public:
  RawKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_lflag |= ISIG;  // Ctrl+C still interrupts
    raw.c_oflag |= OPOST | ONLCR;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool Active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// A byte typed on the shell's terminal as the page's keyboard would send it.
int KeyByte(uint8_t c) {
  if (c == '\n' || c == '\r') return 0x0D;
  if (c == 0x7F) return 0x08;  // the terminal's Backspace
  if (c == 0x09) return -1;    // Tab sends nothing
  return c;
}

constexpr const char* kName = "console";
constexpr size_t kMaxWorkOrder = 15;

// The console's port again after a burn or a "K420V2_RESET", saying why it did not open.
bool ReopenConsole(Port& port, const std::string& portName, const StopToken& stop, ConsoleView& view) {
  std::string why;
  if (ReopenConsolePort(port, portName, stop, &why)) return true;
  if (!stop.StopRequested()) view.Append("\r\n" + portName + ": " + why + "\r\n");
  return false;
}

// The burn's texts: each new status text as a line, the byte counts on the progress
// line; the console's stop ends the run.
class BurnView : public BootView {
 public:
  BurnView(ProgressLine& out, StopToken stop) : out_(out), stop_(std::move(stop)), slot_(out.AddSlot("")) {}
  void SetStatus(const std::string& t) override {
    if (t.find(" Bytes)") != std::string::npos) {
      out_.Update(slot_, static_cast<uint64_t>(pos_ > 0 ? pos_ : 0), static_cast<uint64_t>(upper_ > 0 ? upper_ : 0), t);
    } else if (t != last_) {
      last_ = t;
      out_.Clear(slot_);
      out_.Status(t);
    }
  }
  void SetElapsed(const std::string&) override {}
  void SetSizeText(const std::string&) override {}
  void SetCounterText(const std::string&) override {}
  void SetProgressRange(int, int upper) override { upper_ = upper; }
  void SetProgressPos(int pos) override { pos_ = pos; }
  void ShowMessage(const std::string& t) override { out_.Failure(t); }
  void SetRunControls(bool enabled) override {
    if (enabled) out_.Clear(slot_);
  }
  bool CancelCheckpoint() override { return stop_.StopRequested(); }

 private:
  ProgressLine& out_;
  StopToken stop_;
  int slot_;
  int pos_ = 0, upper_ = 0;
  std::string last_;
};

// The 83XX test file: the files taken as the download page's OpenFiles takes them, then
// the installation checked, all before any port opens. A refused file ends the command.
struct TestFiles {
  std::vector<DownloadFile> files;
  std::string lastName;  // the file-name part of the last file, for the console's result text
};

int TakeTestFiles(const Args& a, ProgressLine& out, TestFiles& taken) {
  DownloadFileList list;
  for (const std::string& path : a.Values("--test-file")) {
    if (IsEepromImagePath(path)) return UsageError(kName, "EEPROM映像请用 eeprom 命令下装: " + path);
    const FileOffer offer = list.Offer(path);
    if (offer.step != FileOffer::kAdd && offer.step != FileOffer::kDuplicate) {
      const FileRefusal& m = offer.message;
      out.Failure(m.caption.empty() ? m.text : m.caption + ": " + m.text);
      return kExitFailure;
    }
    list.Accept(offer);  // a module named twice: the later file, as the operator's OK
    taken.lastName = path.substr(path.find_last_of('/') + 1);
  }
  taken.files = list.Files();
  if (taken.files.empty()) return kExitOk;
  const DownloadConfig config = CheckConfiguration(a.Value("--install-path"));
  if (!config.ok) {
    out.Failure(config.message);
    return kExitFailure;
  }
  return kExitOk;
}

int RunConsole(const Args& a) {
  const std::string port = a.Value("--port");
  if (port.empty()) return UsageError(kName, "--port is needed");
  const std::string dial = a.Value("--dial");
  if (dial.size() > 15) return UsageError(kName, "--dial takes at most 15 characters");
  const bool serialGiven = !a.Value("--serial-category").empty() ||
                           !a.Value("--serial-version").empty() || !a.Value("--barcode").empty();
  std::string serial;
  if (serialGiven) {
    const std::string cat = serialno::ToUpperAscii(a.Value("--serial-category"));
    const std::string ver = serialno::ToUpperAscii(a.Value("--serial-version"));
    const std::string code = serialno::ToUpperAscii(a.Value("--barcode"));
    if (cat.empty() || cat.size() > serialno::kMaxCategory || !serialno::IsSerialText(cat) || ver.empty() ||
        ver.size() > serialno::kMaxVersion || !serialno::IsSerialText(ver) || code.empty() ||
        code.size() > serialno::kMaxBarcode || !serialno::IsSerialText(code))
      return UsageError(kName, "--serial-category (1-10), --serial-version (1-18) and --barcode (1-20) go together");
    serial = serialno::ComposeSerial(serialno::CategoryPrefix(cat) + serialno::LengthPart(ver), code);
  }
  const std::string burnPath = a.Value("--k420-burn");
  const bool k420 = a.Has("--k420") || !burnPath.empty();
  const std::string workOrder = a.Value("--work-order");
  if (workOrder.size() > kMaxWorkOrder) return UsageError(kName, "--work-order takes at most 15 characters");
  if (workOrder.find('/') != std::string::npos) return UsageError(kName, "--work-order names a file: no '/' in it");
  if (!workOrder.empty() && burnPath.empty()) return UsageError(kName, "--work-order goes with --k420-burn");

  ProgressLine out(!a.Quiet());
  TestFiles testFiles;
  if (const int rc = TakeTestFiles(a, out, testFiles); rc != kExitOk) return rc;
  const std::string installPath = a.Value("--install-path");
  BootFileInfo burnInfo;
  if (!burnPath.empty()) {
    switch (ChooseBootFile(burnPath, burnInfo)) {
      case FileChoice::OpenFailed: out.Failure(std::string(kTextFileOpenFailed) + " " + burnPath); return kExitFailure;
      case FileChoice::Refused: out.Failure(std::string(kTextNotBootFile) + " " + burnPath); return kExitFailure;
      case FileChoice::Ok: break;
    }
    // Only the ROM loader's run tells whether the board took it (and names the board).
    if (burnInfo.bootType != kBootRom)
      return UsageError(kName, "--k420-burn takes a type-32 boot file (\"VOLTAN2-BOOT\"): " + burnPath);
  }

  PrintingConsole view;
  view.configPath = a.Value("--config");
  view.imagePath = a.Value("--img");
  ConfigFiles files;
  ConsoleDrivers drivers;
  SetTimeThread* connection = nullptr;
  std::atomic<int> serialFailures{0};
  drivers.serialHandOver = [&](Port& p) {
    if (serial.empty()) {
      view.Append("\r\n未给出序列号 (--serial-category, --serial-version, --barcode)\r\n");
      return false;
    }
    const Result r = serialno::SendSerialOverPort(p, serial);
    if (r.ok()) {
      view.Append("\r\n" + serial + "\r\n下装硬件序列化成功!\r\n");
    } else {
      ++serialFailures;
      std::fprintf(stderr, "serial number download failed: %s\n", r.detail.c_str());
    }
    connection->HandOverEnded();
    return true;
  };
  drivers.listSerialPorts = SerialPortNames;


  // The 83XX test file download after every configuration download, on the console's
  // open port; the session shows its result in the console.
  drivers.testFileDownload = [&](Port& p, StopToken stop) {
    TestFileRun run;
    if (testFiles.files.empty()) return run;
    run.ran = true;
    run.fileNameUtf8 = testFiles.lastName;
    try {
      const DownloadConfig config = CheckConfiguration(installPath);  // at every run, as the page
      if (!config.ok) {
        out.Failure(config.message);
        return run;
      }
      DownloadJob job;
      job.files = testFiles.files;
      job.basePackagePath = config.basePackagePath;
      job.ownRun = false;  // one download; the console keeps its port
      StationView station(out, "", stop);
      run.result = RunDownloadWorker(job, station, p);
    } catch (const std::exception& e) {
      out.Failure(std::string("test file download: ") + e.what());
      run.result = 1;
    }
    return run;
  };

  // K420 check: the burn through the boot loader's type-32 run on the console's port,
  // the History line with the board's identity, then the test mode.
  std::array<uint8_t, 8> boardId{};
  std::atomic<bool> k420Failed{false};
  const AppendFn append = [&view](const std::string& text) { view.Append(text); };
  auto burn = [&](Port& p, const StopToken& stop) {
    p.Close();  // the boot loader's run opens the board's port itself
    BootJob job;
    job.portText = port;
    job.programs.bootType = burnInfo.bootType;
    job.programs.bootPath = burnPath;
    job.storedLength = burnInfo.downloadLength;
    job.driven = true;
    BootCancel cancel;
    cancel.token = stop;
    BurnView burnView(out, stop);
    std::atomic<uint32_t> counter{0};
    BootWorker worker(std::move(job), burnView, cancel, counter);
    worker.Run();
    if (!worker.LastRunSucceeded() || stop.StopRequested()) return false;
    boardId.fill(0);
    const std::string& id = worker.Identity();
    for (size_t i = 0; i < boardId.size() && i < id.size(); ++i) boardId[i] = static_cast<uint8_t>(id[i]);
    return ReopenConsole(p, port, stop, view);
  };
  drivers.k420BurnAndTest = [&](Port& p, StopToken stop) {
    K420Hooks hooks;
    hooks.burnTicked = !burnPath.empty();
    hooks.burn = burn;
    hooks.writeHistory = [&] { return WriteK420History(HistoryDirectory(), workOrder, boardId); };
    if (!hooks.burnTicked) ReopenConsole(p, port, stop, view);
    const bool ok = K420BurnAndTest(p, stop, append, hooks);
    if (!ok && !stop.StopRequested()) k420Failed = true;
    return ok;
  };
  drivers.k420TestModeEntry = [&](Port& p, StopToken stop) {
    const bool ok = ReopenConsole(p, port, stop, view) && K420TestModeEntry(p, stop, append);
    if (!ok && !stop.StopRequested()) k420Failed = true;
    return ok;
  };

  SetTimeThread conn(view, files, drivers);
  connection = &conn;
  conn.SetDialNumber(dial);
  InstallInterruptHandler();
  std::string why;
  if (!conn.Start({port, k420 ? ConsoleMode::K420Check : ConsoleMode::Console, false}, &why)) {
    std::fprintf(stderr, "orchardline-cli console: cannot open %s: %s\n", port.c_str(), why.c_str());
    return kExitFailure;
  }
  RawKeys keys;
  while (!conn.Ended() && !Interrupted()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (keys.Active() && poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      uint8_t c = 0;
      if (read(STDIN_FILENO, &c, 1) == 1) {
        const int b = KeyByte(c);
        if (b >= 0) conn.SendKey(static_cast<uint8_t>(b));
      }
    } else if (!keys.Active()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  conn.Stop(1000);
  const ConsoleCounts counts = conn.Counts();
  const bool ok = counts.failures == 0 && serialFailures == 0 && view.refusals == 0 && !k420Failed;
  std::fprintf(stderr, "\n%d exchanges, %d failed\n", counts.exchanges, counts.failures + serialFailures.load());
  if (Interrupted()) return kExitInterrupted;
  return ok ? kExitOk : kExitFailure;
}

const CliCommand kConsoleCommand({
    kName,
    "serve a terminal's test program on its console port",
    "--port PORT [--dial NUMBER] [--config FILE] [--img FILE] [--serial-category C --serial-version V --barcode B] "
    "[--test-file FILE ...] [--install-path DIR] [--k420] [--k420-burn FILE] [--work-order TEXT]",
    "The terminal's text is printed as it comes (UTF-8). Its requests are answered as the\n"
    "page answers them: the time, the configuration table or INI file (--config), the\n"
    "system configuration image (--img), the dial number (--dial), the serial number\n"
    "(composed from the three serial options), the COM port search. When standard input is\n"
    "a terminal the keys typed are sent to the terminal.\n"
    "With --test-file (the 83XX test file: program modules as the download page takes them)\n"
    "every configuration download is followed by one download of those files over the\n"
    "console's port, with the installation of --install-path; the console then shows\n"
    "\"<file>文件下载成功!\" or \"...失败!\". A file the download page would refuse ends the\n"
    "command (exit 1) before the port opens.\n"
    "--k420 runs the K420 check: the board is put into its test mode (\"@K420V2_BOARDTEST\"\n"
    "until it echoes), then its test output is shown. --k420-burn first burns the type-32\n"
    "boot file on the console's port, again after every failed burn until one succeeds,\n"
    "and logs the board's identity in History/<work order>-YYYYMMDD.txt of the data folder.\n"
    "The run ends when the terminal's port closes (exit 0 when every exchange that ran\n"
    "succeeded and the K420 check did not fail) or on an interrupt (130).\n",
    {
        {"--port", "PORT", "the terminal's console: COMn or a device path"},
        {"--dial", "NUMBER", "dial number for the terminal (at most 15 characters)"},
        {"--config", "FILE", "configuration table (.pct) or configuration file (.ini)"},
        {"--img", "FILE", "system configuration image (.img)"},
        {"--serial-category", "C", "serial number: product category"},
        {"--serial-version", "V", "serial number: version"},
        {"--barcode", "B", "serial number: barcode"},
        {"--test-file", "FILE", "83XX test file module; repeat for several", true},
        {"--install-path", "DIR", "the payment-product installation for --test-file (default: the settings')"},
        {"--k420", nullptr, "K420 check mode"},
        {"--k420-burn", "FILE", "K420 check with a burn of this type-32 boot file first"},
        {"--work-order", "TEXT", "work order naming the History log (at most 15 characters)"},
    },
    RunConsole,
});

}  // namespace
}  // namespace ol::cli
