// orchardline-cli serialno / manudate: the serial number page's downloads without a window.
//
//   orchardline-cli serialno (--port PORT | --m605) --category CAT --version VER [--k420r]
//                            [--baud N] BARCODE
//   orchardline-cli manudate --m605 DATE
//
// The serial is composed exactly as the page's wizard composes it, sent, and on success
// a line is appended to History/BarCode.log.
#include <string>

#include "cli/Cli.h"
#include "cli/ProgressLine.h"
#include "serialno/SerialNoWorker.h"
#include "serialno/SerialNumber.h"

namespace ol::cli {
namespace {

using namespace ol::serialno;

// Prints the page's texts as status lines; the last one is printed by the command with
// the reason of a failure.
class PrintingSerialNoView : public SerialNoView {
 public:
  // Holds a reference only, so the ProgressLine must outlive the view; the command keeps both on
  // its own stack.
  explicit PrintingSerialNoView(ProgressLine& out) : out_(out) {}
  void SetStatus(const std::string& text) override {
    // Only the sending text is printed here. Any other status text is dropped, and the result line
    // comes from Finish with its reason.
    if (text == kTextSending) out_.Status(text);
  }
  // Date status texts are ignored; the manudate result is likewise printed by Finish.
  void SetDateStatus(const std::string&) override {}

 private:
  ProgressLine& out_;
};

// The detail is appended in parentheses only when it is not empty: text "X" with detail "timeout"
// gives "X (timeout)", and an empty detail gives "X" alone.
std::string WithReason(const char* text, const Result& why) {
  return why.detail.empty() ? std::string(text) : std::string(text) + " (" + why.detail + ")";
}

// Three cases. If the download succeeded but the log append failed, the result line is printed as
// status, then the log reason as a failure, and the exit is failure. On plain success it exits ok.
// On failure it exits interrupted if a stop was requested, otherwise failure. The log result is
// looked at only after a success.
int Finish(ProgressLine& out, bool ok, const std::string& line, const Result& log) {
  if (ok && !log.ok()) {
    out.Status(line);
    out.Failure(WithReason(kTextLogFailed, log));
    return kExitFailure;
  }
  if (ok) {
    out.Status(line);
    return kExitOk;
  }
  out.Failure(line);
  return Interrupted() ? kExitInterrupted : kExitFailure;
}

// A wizard field: serial characters only (raised to upper case), at most max of them.
bool SerialField(const Args& a, const char* option, size_t max, std::string& out, std::string& why) {
  // The value is raised to upper case before it is checked, so both the character test and the
  // length count apply to the raised text.
  out = ToUpperAscii(a.Value(option));
  if (!IsSerialText(out)) {
    why = std::string(option) + " takes printable ASCII characters without blanks";
    return false;
  }
  // Characters are checked before length, so a value that is too long and also contains a blank
  // reports the character error.
  if (out.size() > max) {
    why = std::string(option) + " takes at most " + std::to_string(max) + " characters";
    return false;
  }
  return true;
}

constexpr const char* kSerialName = "serialno";

int RunSerialNo(const Args& a) {
  const bool m605 = a.Has("--m605");
  // Comparing the flag with "port given" rejects both mistakes at once. Giving --m605 and --port
  // COM1 is true == true, and giving neither is false == false; both are usage errors.
  if (m605 == !a.Value("--port").empty()) return UsageError(kSerialName, "give either --port or --m605");
  if (m605 && a.Has("--k420r")) return UsageError(kSerialName, "--k420r is for the serial port");
  if (a.Positional().size() != 1) return UsageError(kSerialName, "exactly one barcode is needed");
  std::string category, version, barcode, why;
  if (!SerialField(a, "--category", kMaxCategory, category, why) ||
      !SerialField(a, "--version", kMaxVersion, version, why))
    return UsageError(kSerialName, why);
  // The barcode is raised to upper case before its checks, just as the category and version fields
  // are.
  barcode = ToUpperAscii(a.Positional()[0]);
  if (barcode.empty() || barcode.size() > kMaxBarcode || !IsSerialText(barcode))
    return UsageError(kSerialName, "the barcode has 1 to 20 printable ASCII characters without blanks");
  const std::string baud = a.Value("--baud", "9600");
  // A rate is refused when BaudOfText returns 0 for it; the default text "9600" is parsed the same
  // way.
  if (BaudOfText(baud) == 0) return UsageError(kSerialName, "--baud needs a rate in decimal digits");

  ProgressLine out(!a.Quiet());
  SerialJob job;
  job.portName = a.Value("--port");
  job.baudText = baud;
  job.k420r = a.Has("--k420r");
  job.m605 = m605;
  // The category prefix and the version's length part come first, and ComposeSerial then adds the
  // barcode to them.
  job.serial = ComposeSerial(CategoryPrefix(category) + LengthPart(version), barcode);
  // The composed serial is printed before anything is sent, so it shows even when the download
  // fails.
  out.Status("硬件序列号: " + job.serial);
  // Installed before the download starts, so SIGINT or SIGTERM reach RunSerialDownload through the
  // interrupt token.
  InstallInterruptHandler();
  PrintingSerialNoView view(out);
  const SerialOutcome o = RunSerialDownload(job, view, InterruptToken());
  const char* text = OutcomeText(o);
  return Finish(out, o.ok(), o.ok() ? text : WithReason(text, o.why), o.log);
}

// Constructed during static initialisation; the CliCommand constructor adds the command to the
// registry that main looks names up in.
const CliCommand kSerialNoCommand({
    kSerialName,
    "write a hardware serial number into a terminal",
    "(--port PORT | --m605) --category CAT --version VER [--k420r] [--baud N] [--] BARCODE",
    "The 32-character serial is \"S\", a length character and CAT (up to 10 characters), a length\n"
    "character and VER (up to 18), then a length character and BARCODE (up to 20), padded with '0'\n"
    "and cut to 32. A length character is '0' plus the length, so 10 gives ':'. Letters are raised\n"
    "to upper case. On success a line is appended to History/BarCode.log in the data folder.\n",
    {
        {"--port", "PORT", "the terminal's serial console: COMn or a device path"},
        {"--m605", nullptr, "use the first PC/SC reader that accepts a connection (M605 over USB)"},
        {"--category", "CAT", "product category, for example VEX8330"},
        {"--version", "VER", "version, for example 1.3A1"},
        {"--k420r", nullptr, "switch a K420R through to its PIN pad first"},
        {"--baud", "N", "baud rate of the serial port (default 9600)"},
    },
    RunSerialNo,
});

constexpr const char* kDateName = "manudate";

int RunManuDate(const Args& a) {
  if (!a.Has("--m605")) return UsageError(kDateName, "the date is written over USB only: give --m605");
  if (a.Positional().size() != 1) return UsageError(kDateName, "exactly one date is needed");
  const std::string& date = a.Positional()[0];
  // The flag starts false unless the length is exactly kDateLength, and the loop can only keep it
  // false. A wrong length or any non-digit character therefore fails.
  bool digits = date.size() == kDateLength;
  for (char c : date) digits = digits && c >= '0' && c <= '9';
  if (!digits) return UsageError(kDateName, std::string(kTextDateFormat) + ": 4 digits");

  ProgressLine out(!a.Quiet());
  InstallInterruptHandler();
  PrintingSerialNoView view(out);
  const DateOutcome o = RunDateDownload(date, "", view, InterruptToken());
  const char* text = OutcomeText(o);
  return Finish(out, o.ok(), o.ok() ? text : WithReason(text, o.why), o.log);
}

const CliCommand kManuDateCommand({
    kDateName,
    "write the manufacture date into an M605",
    "--m605 [--] DATE",
    "DATE is 4 digits as the terminal takes them. The first PC/SC reader that accepts a\n"
    "connection is used. On success a line with an empty serial is appended to\n"
    "History/BarCode.log in the data folder.\n",
    {
        {"--m605", nullptr, "use the first PC/SC reader that accepts a connection"},
    },
    RunManuDate,
});

}  // namespace
}  // namespace ol::cli
