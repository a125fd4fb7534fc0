// orchardline-cli boot: writes a boot file into a terminal or core board, as the boot
// loader page's Start does for the file's boot type (16, 17 or 32), with the production
// programs after a type-16 image. Status texts are printed as the page shows them; the
// byte counts go to the progress line. Exit 0 when the run ends with "本次下装成功!".
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bootload/BootFiles.h"
#include "bootload/BootView.h"
#include "bootload/BootWorker.h"
#include "cli/Cli.h"
#include "cli/ProgressLine.h"

namespace ol::cli {
namespace {

// Used as the command name in usage errors and in the registration below.
constexpr const char* kName = "boot";

// Prints the run's texts: byte counts ("... KB(N Bytes)") on the progress line, every
// other status text as a line.
class PrintingBootView : public BootView {
 public:
  // One progress slot is made per view and reused for every byte-count text.
  explicit PrintingBootView(ProgressLine& out) : out_(out), slot_(out.AddSlot("")) {}
  void SetStatus(const std::string& t) override {
    // A text counts as a byte count when it contains " KB(" and ends in " Bytes)". It updates the
    // slot with the last position and range, showing negative values as 0, and is never printed as
    // a line.
    if (t.find(" KB(") != std::string::npos && t.size() > 7 && t.compare(t.size() - 7, 7, " Bytes)") == 0) {
      out_.Update(slot_, static_cast<uint64_t>(pos_ < 0 ? 0 : pos_), static_cast<uint64_t>(upper_ < 0 ? 0 : upper_),
                  t);
      return;
    }
    // Other texts repeated back to back are printed once. The slot is cleared first so a byte
    // count does not stay above a status line.
    if (t == last_) return;
    last_ = t;
    out_.Clear(slot_);
    out_.Status(t);
  }
  void SetElapsed(const std::string&) override {}
  void SetSizeText(const std::string& t) override { out_.Status("文件大小：" + t); }
  void SetCounterText(const std::string& t) override { out_.Status(t); }
  // Only the upper bound is kept; the slot's position comes from SetProgressPos.
  void SetProgressRange(int, int upper) override { upper_ = upper; }
  void SetProgressPos(int pos) override { pos_ = pos; }
  void ShowMessage(const std::string& t) override { out_.Failure(t); }
  void SetRunControls(bool) override {}
  // Once SIGINT or SIGTERM has been seen, the worker's cancel polls end the run.
  bool CancelCheckpoint() override { return Interrupted(); }

 private:
  ProgressLine& out_;
  int slot_;
  int pos_ = 0;
  int upper_ = 0;
  std::string last_;
};

// Returns false and prints the refusal text with the path when the file cannot be opened or is not
// of the kind. identity, when given, is passed on to ChooseProgramFile.
bool CheckProgram(ProgramFile kind, const std::string& path, ProgressLine& out, uint16_t* identity = nullptr) {
  switch (ChooseProgramFile(kind, path, identity)) {
    case FileChoice::Ok: return true;
    case FileChoice::OpenFailed: out.Failure(std::string(kTextFileOpenFailed) + " " + path); return false;
    case FileChoice::Refused: out.Failure(std::string(ProgramRefusalText(kind)) + " " + path); return false;
  }
  return false;
}

int RunBoot(const Args& a) {
  if (a.Value("--port").empty()) return UsageError(kName, "--port is required");
  if (a.Positional().size() != 1) return UsageError(kName, "exactly one boot file is needed");
  // Only the five listed rates are accepted, and they are matched as text, so "115200.0" or "
  // 9600" are refused.
  const std::string baudText = a.Value("--baud", "115200");
  if (baudText != "115200" && baudText != "57600" && baudText != "38400" && baudText != "28800" && baudText != "9600")
    return UsageError(kName, "--baud is one of 115200, 57600, 38400, 28800, 9600");

  ProgressLine out(!a.Quiet());
  BootFileInfo info;
  const std::string bootPath = a.Positional()[0];
  // The boot file's check supplies the boot type, the shown texts and the download length that the
  // job starts with.
  switch (ChooseBootFile(bootPath, info)) {
    case FileChoice::OpenFailed: out.Failure(kTextFileOpenFailed); return kExitFailure;
    case FileChoice::Refused: out.Failure(kTextNotBootFile); return kExitFailure;
    case FileChoice::Ok: break;
  }
  out.Status("类型：" + info.typeText + "  版本：" + info.versionText + "  CheckSum：" + info.checksumText);

  BootJob job;
  job.portText = a.Value("--port");
  job.baud = static_cast<uint32_t>(std::strtoul(baudText.c_str(), nullptr, 10));
  job.programs.bootType = info.bootType;
  job.programs.bootPath = bootPath;
  job.storedLength = info.downloadLength;
  job.loop = a.Has("--loop");

  // The production programs follow the page's rules: CTRL and SFLASH only after a
  // "KALV5-BOOT" image, the space table, FILESYS and USER only with a type-3 CTRL program.
  const std::string ctrl = a.Value("--ctrl"), sflash = a.Value("--sflash");
  const std::string space = a.Value("--space"), filesys = a.Value("--filesys"), user = a.Value("--user");
  // CTRL and SFLASH programs are refused unless the boot file allows production programs. Every
  // check here runs before any port is opened.
  if ((!ctrl.empty() || !sflash.empty()) && !info.productionPrograms)
    return UsageError(kName, "--ctrl and --sflash go with a \"KALV5-BOOT\" boot file only");
  if (!ctrl.empty()) {
    std::vector<uint8_t> file;
    if (!CheckProgram(ProgramFile::Ctrl, ctrl, out) || !ReadFileBytes(ctrl, file)) return kExitFailure;
    // The CTRL file's title and bytes decide the shown version and the type-3 flag, which the
    // space table, FILESYS and USER options then require.
    CtrlVersion v = CtrlVersionOf(FileTitle(ctrl), file);
    out.Status("CTRL程序：" + v.versionText);
    job.type3 = v.type3;
    job.programs.ctrlPath = ctrl;
  }
  if (!sflash.empty()) {
    if (!CheckProgram(ProgramFile::Sflash, sflash, out)) return kExitFailure;
    job.programs.sflashPath = sflash;
  }
  if ((!space.empty() || !filesys.empty() || !user.empty()) && !job.type3)
    return UsageError(kName, "--space, --filesys and --user go with a type-3 CTRL program only");
  if (!space.empty()) {
    if (!CheckProgram(ProgramFile::SpaceTable, space, out)) return kExitFailure;
    job.programs.spacePath = space;
  }
  if (!filesys.empty()) {
    if (!CheckProgram(ProgramFile::Filesys, filesys, out, &job.programs.filesysIdentity)) return kExitFailure;
    job.programs.filesysPath = filesys;
  }
  if (!user.empty()) {
    if (!CheckProgram(ProgramFile::User, user, out)) return kExitFailure;
    job.programs.userPath = user;
  }

  InstallInterruptHandler();
  BootCancel cancel;
  cancel.token = InterruptToken();
  // SIGINT/SIGTERM: the cancel flag and the stop event too (the USB wait watches the event).
  std::atomic<bool> done{false};
  // The watcher polls the interrupt token's wake descriptor every 100 ms, so it notices done
  // within about 100 ms. On a signal it requests the cancel, which also sets the stop event the
  // USB wait watches. Without a descriptor it returns at once, and only the view's cancel polls
  // see the interrupt.
  std::thread watcher([&] {
    pollfd p{InterruptToken().WakeFd(), POLLIN, 0};
    while (!done.load()) {
      if (p.fd < 0) return;
      if (poll(&p, 1, 100) > 0 && Interrupted()) {
        cancel.Request();
        return;
      }
    }
  });
  PrintingBootView view(out);
  std::atomic<uint32_t> counter{0};
  // The job is moved into the worker and not used afterwards. The counter starts at 0 for each
  // command.
  BootWorker worker(std::move(job), view, cancel, counter);
  bool ok = worker.Run();
  // done must be set before the join; otherwise, after a run without an interrupt, the watcher
  // would never leave its loop.
  done.store(true);
  watcher.join();
  // Success needs both the worker's result and the exact final text, so a true result with any
  // other final status still exits as a failure.
  if (ok && worker.FinalStatus() == kTextRunOk) return kExitOk;
  // An interrupted run exits with the interrupt code without printing the final status.
  if (Interrupted()) return kExitInterrupted;
  out.Failure(worker.FinalStatus());
  return kExitFailure;
}

// The boot command's name, summary, usage, help, options and handler; --loop is the one option
// that takes no value.
const CliCommand kBootCommand({
    kName,
    "write a boot file (and the KALV5 production programs) into a terminal or core board",
    "--port PORT [--baud N] [--ctrl F] [--sflash F] [--space F] [--filesys F] [--user F] [--loop] [--] BOOTFILE",
    "The boot file's tag decides the run: a \"KALV5-CTRL-\" file (type 17) goes to the terminal's\n"
    "boot loader; a type-16 image goes to the microcontroller's system-memory loader, then the\n"
    "production programs go over the terminal's new USB serial port; a \"VOLTAN2-BOOT\" image\n"
    "(type 32) goes to the core board's ROM loader at the --baud rate, then its monitor program.\n"
    "--loop repeats for the next board until a run fails or the command is interrupted.\n"
    "Exit 0 when the run ends with \"本次下装成功!\".\n",
    {
        {"--port", "PORT", "COMn or a device path"},
        {"--baud", "N", "ROM loader line rate: 115200 (default), 57600, 38400, 28800 or 9600"},
        {"--ctrl", "F", "CTRL program (production test program)"},
        {"--sflash", "F", "SFLASH program (font or voice data)"},
        {"--space", "F", "NOR-flash space allocation table (type-3 terminals)"},
        {"--filesys", "F", "FILESYS program (type-3 terminals)"},
        {"--user", "F", "USER program (type-3 terminals)"},
        {"--loop", nullptr, "loop download: the next board after each success"},
    },
    RunBoot,
});

}  // namespace
}  // namespace ol::cli
