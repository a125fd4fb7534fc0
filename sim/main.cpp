// orchardline-sim MODEL --com N [--baud B] [--ports-dir DIR] [options]
//
// Runs one simulated device on a pseudo-terminal until SIGINT or SIGTERM. The first
// line of standard output is the slave's path followed by the COMn link's path; then
// one line (and details) per ended download session or EEPROM image.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/CoreBoardModel.h"
#include "sim/BootModel.h"
#include "sim/CardReaderModel.h"
#include "sim/EchoModel.h"
#include "sim/RomLoaderModel.h"
#include "sim/SysMemModel.h"
#include "sim/EepromModel.h"
#include "sim/Fixtures.h"
#include "sim/K420Model.h"
#include "sim/M605CardModel.h"
#include "sim/SerialNoModel.h"
#include "sim/TestProgramModel.h"
#include "sim/TerminalModel.h"
#include "sim/TimTerminalModel.h"
#include "sim/UsbEchoModel.h"

namespace {

// Printed to standard error after every usage error, and to standard output on -h or --help.
constexpr const char* kUsage =
    "usage: orchardline-sim MODEL --com N [--baud B] [--bits-per-byte 10|11] [--ports-dir DIR]\n"
    "                       [--fault NAME=VALUE]...\n"
    "       orchardline-sim make-demo FOLDER   writes a demonstration installation\n"
    "models:\n"
    "  echo      sends every received byte back\n"
    "  terminal  the terminal's download firmware; options:\n"
    "              --frame-size L    frame size in the terminal information (128)\n"
    "              --start-frame S   start frame named in every module list reply\n"
    "              --version TEXT    protocol version in the terminal information (VER4.0)\n"
    "              --os-version V    version of the installed operating system (01-06-03)\n"
    "              --driver NAME:TYPE  a driver the terminal reports (repeatable)\n"
    "              --demo            report the installed modules that suit the demonstration files\n"
    "              --apply           report what was downloaded in the next session\n"
    "              --pace            bytes at 57600 / 115200 baud like the real line\n"
    "  coreboard a core board running its self-test: powers on 2 s after start and 2 s after each\n"
    "            ended test; start-up report, @START@, texts, events, serial request, end\n"
    "  eeprom    the EEPROM loader: prompts '@', takes 'S' 02 len image xor 03, answers 0x05\n"
    "  serialno  the terminal's serial-number console: 'S' handshake, 37-byte frame, 0x05; K420R switch\n"
    "  testprogram the terminal's test program behind the production console: text, every request,\n"
    "            the download menu and the config error line (faults no-ok, free-space, bad-id)\n"
    "  m605 [--reader 0|1] [--fault NAME=VALUE]...  the M605 as a virtual card of pcscd's vpcd reader\n"
    "  tim       the TIM card side of a terminal that receives the PC's files; options:\n"
    "              --tim-store DIR   writes each received file to DIR/<FID>.bin\n"
    "  tim-sender the TIM card side of a terminal that sends its files once:\n"
    "              --tim-file FID=PATH  a file to send (repeatable; FID is 4 hex digits)\n"
    "  boot      the terminal's boot loader (frame protocol after 'P'); self-check answered 0xCC33\n"
    "  sysmem    the STM32 system-memory loader (AN3155); --usb-com N: after the image, the terminal's\n"
    "            boot loader appears on a new port COM<N> (use --bits-per-byte 11 with --baud)\n"
    "  rom       the core board's ROM loader ('>' prompt, 0x90 blocks), then the monitor program\n"
    "  k420      a K420 board: echoes \"@K420V2_BOARDTEST\" (fault echo_at, 1 by default; silent) and\n"
    "            prints its board-test output; --burn: it starts unburnt in its ROM loader (as rom)\n"
    "  cardreader a card reader with its PIN pad for the 612R/K420R board test (faults: see the model)\n"
    "  usbecho   the USB throughput test's device: handshake, \"OK\", the block echoed back, EXIT\n"
    "  --baud B paces echo and eeprom devices at B baud; --fault NAME=VALUE sets a model's fault switch\n";

// Writes the message and the usage text to standard error and returns 2, which main passes on as
// the exit code for every bad command line.
int UsageError(const std::string& text) {
  std::fprintf(stderr, "orchardline-sim: %s\n%s", text.c_str(), kUsage);
  return 2;
}

// Base 0 lets strtol take decimal, 0x-prefixed hex or 0-prefixed octal, so "16", "0x10" and "020"
// all give 16. An empty string, trailing characters such as "12ms", or an out-of-range value
// (errno set to ERANGE) return false and leave out unchanged.
bool ParseLong(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != 0) return false;
  out = v;
  return true;
}

// The first matching state names the session, so a completed session reads "download complete"
// even if it also has a non-negative abort code, and the code is still printed after it;
// "unplugged" shows only when no abort code was set.
void PrintSession(size_t n, const ol::sim::TerminalSession& s) {
  std::printf("session %zu: %s", n,
              s.completed ? "download complete" : s.abortCode >= 0 ? "aborted" : s.unplugged ? "unplugged" : "ended early");
  if (s.abortCode >= 0) std::printf(" (code %d)", s.abortCode);
  if (s.moduleListReceived) std::printf(", %zu list entries, start frame %u of %u", s.moduleList.size(), s.startFrame, s.totalFrames);
  std::printf("\n");
  for (const auto& d : s.deletes) std::printf("  deleted %s\n", d.c_str());
  for (const auto& m : s.modules)
    std::printf("  %-16s %8u bytes  %s\n", m.entry.name.c_str(), m.entry.size,
                m.crcOk ? "CRC ok" : m.complete ? "CRC WRONG" : "incomplete");
  for (const auto& e : s.errors) std::printf("  fault in the PC's bytes: %s\n", e.c_str());
  std::fflush(stdout);
}

// Only the answer's low byte is printed, as two hex digits.
void PrintEeprom(size_t n, const ol::sim::EepromRecord& r) {
  if (r.ok)
    std::printf("image %zu: %u bytes, answered 0x%02X\n", n, r.length, r.answer & 0xFF);
  else
    std::printf("image %zu: refused: %s\n", n, r.error.c_str());
  std::fflush(stdout);
}

// Appends to out rather than replacing it. Returns false if the file cannot be opened or a read
// fails, and true with nothing added for an empty file.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// With a store folder, each file is also written to store/FID.bin, FID as four upper-case hex
// digits; a file that cannot be created is skipped without a message.
void PrintTimSession(size_t n, const ol::sim::TimSession& s, const std::string& store) {
  std::printf("tim session %zu: %s, %zu files\n", n,
              s.completed ? "completed" : s.refused ? "refused" : "ended early", s.files.size());
  for (const auto& f : s.files) {
    std::printf("  %04X %zu bytes\n", f.fid, f.data.size());
    if (store.empty()) continue;
    // Sixteen bytes hold "/FFFF.bin" and its terminator, which is the longest name a 16-bit FID
    // can produce.
    char name[16];
    std::snprintf(name, sizeof name, "/%04X.bin", f.fid);
    if (FILE* out = std::fopen((store + name).c_str(), "wb")) {
      if (!f.data.empty()) std::fwrite(f.data.data(), 1, f.data.size(), out);
      std::fclose(out);
    }
  }
  std::fflush(stdout);
}

// On failure, prints the helper's error and returns 1; otherwise lists the created paths and
// returns 0.
int MakeDemo(const std::string& folder) {
  ol::sim::DemoInstallation demo;
  std::string error;
  if (!ol::sim::MakeDemoInstallation(folder, demo, &error)) {
    std::fprintf(stderr, "orchardline-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("install path: %s\nbase system package: %s\n", demo.folder.c_str(), demo.basePackagePath.c_str());
  for (const auto& f : demo.moduleFiles) std::printf("module file: %s\n", f.c_str());
  std::printf("EEPROM image: %s\n", demo.eepromImage.c_str());
  return 0;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when make-demo or the device's start fails, and 0 after
// help or a stop signal; m605 returns whatever its own entry returns.
int main(int argc, char** argv) {
  using namespace ol::sim;
  if (argc < 2) return UsageError("no model given");
  std::string model = argv[1];
  if (model == "-h" || model == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // m605 receives every argument after its name and parses them itself, so none of the options
  // below apply to it.
  if (model == "m605") return ol::sim::RunM605Main(std::vector<std::string>(argv + 2, argv + argc));
  if (model == "make-demo") {
    if (argc != 3) return UsageError("make-demo needs exactly one folder");
    return MakeDemo(argv[2]);
  }
  SimPortOptions portOptions;
  std::vector<std::pair<std::string, long>> faults;
  TerminalOptions terminal;
  bool pace = false;
  std::vector<TimFile> timFiles;
  std::string timStore;
  int usbCom = 0;
  bool burn = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument by advancing i, so the loop skips over it; fails when the
    // option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (arg == "--com") {
      if (!value(v) || !ParseLong(v, n) || n < 1 || n > 1024) return UsageError("--com needs a number 1..1024");
      portOptions.com = static_cast<int>(n);
    } else if (arg == "--baud") {
      if (!value(v) || !ParseLong(v, n) || n < 0 || n > 4000000) return UsageError("--baud needs a rate");
      portOptions.paceBaud = static_cast<uint32_t>(n);
    } else if (arg == "--bits-per-byte") {
      if (!value(v) || !ParseLong(v, n) || (n != 10 && n != 11)) return UsageError("--bits-per-byte is 10 or 11");
      portOptions.bitsPerByte = static_cast<uint32_t>(n);
    } else if (arg == "--ports-dir") {
      if (!value(v) || v.empty()) return UsageError("--ports-dir needs a folder");
      portOptions.portsDir = v;
    } else if (arg == "--fault") {
      size_t eq;
      // The name is everything before the first '=' and the value goes through ParseLong, so
      // "ov_at=0x3" sets 3. Switches are only collected here and are applied once the model
      // exists.
      if (!value(v) || (eq = v.find('=')) == std::string::npos || !ParseLong(v.substr(eq + 1), n))
        return UsageError("--fault needs NAME=VALUE");
      faults.emplace_back(v.substr(0, eq), n);
    } else if (arg == "--frame-size") {
      if (!value(v) || !ParseLong(v, n) || n < 0 || n > 65535) return UsageError("--frame-size needs a number");
      terminal.frameSize = static_cast<uint16_t>(n);
    } else if (arg == "--start-frame") {
      if (!value(v) || !ParseLong(v, n) || n < 0 || n > 65535) return UsageError("--start-frame needs a number");
      terminal.startFrame = static_cast<int>(n);
    } else if (arg == "--version") {
      if (!value(v)) return UsageError("--version needs a text");
      terminal.version = v;
    } else if (arg == "--os-version") {
      if (!value(v)) return UsageError("--os-version needs a text");
      terminal.package.osVersion = v;
    } else if (arg == "--driver") {
      size_t colon;
      if (!value(v) || (colon = v.find(':')) == std::string::npos) return UsageError("--driver needs NAME:TYPE");
      // Split at the first colon, so a TYPE may itself contain colons.
      terminal.package.drivers.push_back({v.substr(0, colon), v.substr(colon + 1)});
    } else if (arg == "--demo") {
      // Replaces the whole package with the demonstration one, so an --os-version given earlier is
      // lost. Drivers from earlier --driver options are kept and appended after the
      // demonstration's own.
      auto drivers = terminal.package.drivers;
      terminal.package = DemoTerminalPackage();
      terminal.package.drivers.insert(terminal.package.drivers.end(), drivers.begin(), drivers.end());
    } else if (arg == "--apply") {
      terminal.applyDownloads = true;
    } else if (arg == "--tim-file") {
      size_t eq;
      // The '=' must sit at index 4, and the four characters before it are parsed as hex through
      // the 0x prefix, so "1A2B=file" gives FID 0x1A2B.
      if (!value(v) || (eq = v.find('=')) != 4 || !ParseLong("0x" + v.substr(0, 4), n))
        return UsageError("--tim-file needs FID=PATH");
      TimFile f;
      f.fid = static_cast<uint16_t>(n);
      // The file is read while the arguments are parsed, so a missing or unreadable file stops
      // with a usage error before any device starts.
      if (!ReadWholeFile(v.substr(eq + 1), f.data)) return UsageError("cannot read " + v.substr(eq + 1));
      timFiles.push_back(std::move(f));
    } else if (arg == "--tim-store") {
      if (!value(v) || v.empty()) return UsageError("--tim-store needs a folder");
      timStore = v;
    } else if (arg == "--usb-com") {
      if (!value(v) || !ParseLong(v, n) || n < 1 || n > 1024) return UsageError("--usb-com needs a number 1..1024");
      usbCom = static_cast<int>(n);
    } else if (arg == "--pace") {
      pace = true;
    } else if (arg == "--burn") {
      burn = true;
    } else {
      return UsageError("unknown option " + arg);
    }
  }
  // portOptions.com stays 0 unless --com was given, since --com accepts only 1..1024.
  if (portOptions.com == 0) return UsageError("--com is required");

  std::unique_ptr<SimModel> device;
  SimModel* faultTarget = nullptr;
  if (model == "echo") {
    device = std::make_unique<EchoModel>(portOptions);
  } else if (model == "eeprom") {
    device = std::make_unique<EepromModel>(portOptions);
  } else if (model == "serialno") {
    device = std::make_unique<SerialNoModel>(portOptions);
  } else if (model == "testprogram") {
    device = std::make_unique<TestProgramModel>(portOptions, TestProgramModel::DemoScript());
  } else if (model == "terminal") {
    // With --pace, the terminal's port is paced at 115200 whatever --baud said.
    if (pace) portOptions.paceBaud = 115200;  // the model switches between the protocol's rates
    device = std::make_unique<TerminalModel>(portOptions, terminal);
  } else if (model == "coreboard") {
    CoreBoardOptions board = DefaultCoreBoardOptions();
    // 2000 ms gives the 2 s power-on delay that the usage text describes.
    board.autoPowerOnMs = 2000;
    board.boards = 1000000;
    device = std::make_unique<CoreBoardModel>(portOptions, board);
  } else if (model == "tim") {
    device = std::make_unique<TimTerminalModel>(portOptions, TimTerminalModel::Role::Receiver);
  } else if (model == "tim-sender") {
    device = std::make_unique<TimTerminalModel>(portOptions, TimTerminalModel::Role::Sender, timFiles);
  } else if (model == "boot") {
    BootModelOptions boot;
    boot.selfCheckResult = 0xCC33;
    device = std::make_unique<BootModel>(portOptions, boot);
  } else if (model == "sysmem") {
    SysMemModelOptions sysmem;
    sysmem.usbCom = usbCom;
    // The boot loader that appears on COM<usbCom> after the image answers the self-check with
    // 0xCC33, the same value the boot model is given.
    sysmem.usbBoot.selfCheckResult = 0xCC33;
    device = std::make_unique<SysMemModel>(portOptions, sysmem);
  } else if (model == "rom") {
    device = std::make_unique<RomLoaderModel>(portOptions, RomLoaderOptions{});
  } else if (model == "k420") {
    if (burn) {
      auto board = std::make_unique<BurnableK420Model>(portOptions, RomLoaderOptions{});
      faultTarget = &board->Board();  // the faults are the K420's; the ROM loader has its defaults
      device = std::move(board);
    } else {
      device = std::make_unique<K420Model>(portOptions);
    }
  } else if (model == "cardreader") {
    device = std::make_unique<CardReaderModel>(portOptions);
  } else if (model == "usbecho") {
    device = std::make_unique<UsbEchoModel>(portOptions);
  } else {
    return UsageError("unknown model " + model);
  }
  // Faults go to the device itself unless the burnable K420 branch has already picked its inner
  // board.
  if (!faultTarget) faultTarget = device.get();
  // echo_at 1 is set before the user's switches, so an --fault echo_at=... on the command line
  // replaces it.
  if (model == "k420") faultTarget->SetFault(K420Model::kFaultEchoAt, 1);
  for (auto& [name, val] : faults) faultTarget->SetFault(name, val);

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  // Threads created by Start inherit this mask, so SIGINT and SIGTERM stay pending until
  // sigtimedwait takes them instead of ending the process with their default action.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string error;
  // A failed start returns 1 without printing the path line.
  if (!device->Start(&error)) {
    std::fprintf(stderr, "orchardline-sim: %s\n", error.c_str());
    return 1;
  }
  // Printed only after a successful start: the slave path, a space, then the link path.
  std::printf("%s %s\n", device->SlavePath().c_str(), device->LinkPath().c_str());
  std::fflush(stdout);

  // Until a stop signal: report what the device took, one line per ended session.
  size_t reported = 0;
  for (;;) {
    timespec slice{0, 200 * 1000 * 1000};
    // sigtimedwait returns the signal number once SIGINT or SIGTERM is pending, and -1 when each
    // 200 ms slice runs out, so reports are polled about five times a second.
    if (sigtimedwait(&stopSignals, nullptr, &slice) >= 0) break;
    // reported is one counter for whichever model runs. Terminal and TIM sessions are printed only
    // once they are both counted as ended and present in the snapshot, so a session still in
    // progress waits for a later poll. Models not listed here print nothing after the path line.
    if (auto* t = dynamic_cast<TerminalModel*>(device.get())) {
      auto sessions = t->Sessions();
      for (; reported < t->EndedSessions() && reported < sessions.size(); ++reported) PrintSession(reported + 1, sessions[reported]);
    } else if (auto* tim = dynamic_cast<TimTerminalModel*>(device.get())) {
      auto sessions = tim->Sessions();
      for (; reported < tim->EndedSessions() && reported < sessions.size(); ++reported)
        PrintTimSession(reported + 1, sessions[reported], timStore);
    } else if (auto* sn = dynamic_cast<SerialNoModel*>(device.get())) {
      auto records = sn->Records();
      for (; reported < records.size(); ++reported)
        std::printf("serial %zu: %s%s%s\n", reported + 1, records[reported].serial.c_str(),
                    records[reported].ok ? "" : " refused: ", records[reported].error.c_str());
      std::fflush(stdout);
    } else if (auto* cb = dynamic_cast<CoreBoardModel*>(device.get())) {
      auto runs = cb->Runs();
      for (; reported < runs.size(); ++reported)
        std::printf("board %zu: %s, %zu/%zu reports acknowledged, serial %s%s\n", reported + 1,
                    runs[reported].finished ? "test ended" : "ended early", runs[reported].acks,
                    runs[reported].reports, runs[reported].serials.empty() ? "kept" : runs[reported].serials.back().c_str(),
                    runs[reported].errors.empty() ? "" : (", " + runs[reported].errors.front()).c_str());
      std::fflush(stdout);
    } else if (auto* e = dynamic_cast<EepromModel*>(device.get())) {
      auto records = e->Records();
      for (; reported < records.size(); ++reported) PrintEeprom(reported + 1, records[reported]);
    }
  }
  // Ends the model's thread before closing the port it reads.
  device->Stop();
  device->Port().Close();
  return 0;
}
