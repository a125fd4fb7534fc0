// orchardline-cli console: serves a terminal's test program as the "其他" page's console
// mode does, without a window.
//
//   orchardline-cli console --port PORT [--dial NUMBER] [--config FILE] [--img FILE]
//                           [--serial-category C --serial-version V --barcode B]
//
// The terminal's text goes to standard output (UTF-8). Requests that need a file take
// the one given (none given: as a cancelled dialog); "@SetSerial" writes the serial
// composed from the three serial options over the console port. When standard input is
// a terminal, typed keys go to the terminal as the page's keyboard sends them. The run
// ends when the terminal's port closes or on an interrupt.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/Cli.h"
#include "platform/PortTable.h"
#include "console/SetTimeThread.h"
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
  drivers.listSerialPorts = [] {
    std::vector<std::string> names;
    for (const PortEntry& e : EnumeratePorts()) names.push_back(e.name);
    return names;
  };

  SetTimeThread conn(view, files, drivers);
  connection = &conn;
  conn.SetDialNumber(dial);
  InstallInterruptHandler();
  std::string why;
  if (!conn.Start({port, ConsoleMode::Console, false}, &why)) {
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
  const bool ok = counts.failures == 0 && serialFailures == 0 && view.refusals == 0;
  std::fprintf(stderr, "\n%d exchanges, %d failed\n", counts.exchanges, counts.failures + serialFailures.load());
  if (Interrupted()) return kExitInterrupted;
  return ok ? kExitOk : kExitFailure;
}

const CliCommand kConsoleCommand({
    kName,
    "serve a terminal's test program on its console port",
    "--port PORT [--dial NUMBER] [--config FILE] [--img FILE] [--serial-category C --serial-version V --barcode B]",
    "The terminal's text is printed as it comes (UTF-8). Its requests are answered as the\n"
    "page answers them: the time, the configuration table or INI file (--config), the\n"
    "system configuration image (--img), the dial number (--dial), the serial number\n"
    "(composed from the three serial options), the COM port search. When standard input is\n"
    "a terminal the keys typed are sent to the terminal. The run ends when the terminal's\n"
    "port closes (exit 0 when every exchange that ran succeeded) or on an interrupt (130).\n",
    {
        {"--port", "PORT", "the terminal's console: COMn or a device path"},
        {"--dial", "NUMBER", "dial number for the terminal (at most 15 characters)"},
        {"--config", "FILE", "configuration table (.pct) or configuration file (.ini)"},
        {"--img", "FILE", "system configuration image (.img)"},
        {"--serial-category", "C", "serial number: product category"},
        {"--serial-version", "V", "serial number: version"},
        {"--barcode", "B", "serial number: barcode"},
    },
    RunConsole,
});

}  // namespace
}  // namespace ol::cli
