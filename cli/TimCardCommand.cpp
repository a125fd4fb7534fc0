// orchardline-cli tim send|get: the TIM card page's two transfers.
//
// The table is "TimCard.ini" in the data folder's TIMCard folder (written with its
// default content when missing or empty). `send` sends every row that has a path; a
// FID=PATH argument gives that row its path (a .txt file is converted to TIMCard/<FID>.bin
// first, as the page does). `get` stores the terminal's files as TIMCard/<FID>.bin.
// Status texts print one per line; the last one is the result line (also on standard
// error when the transfer failed).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/ProgressLine.h"
#include "serial/OverlappedComm.h"
#include "timcard/TimFiles.h"
#include "timcard/TimTransfer.h"

namespace ol::cli {
namespace {

constexpr const char* kName = "tim";

std::string OneLine(std::string s) {
  for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.replace(p, 2, " ");
  return s;
}

bool SameFid(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Prints each status when the next one arrives, so that the last one can end the run as
// its result line (on standard error as well when the transfer failed).
class CliTimView : public tim::TimView {
 public:
  CliTimView(ProgressLine& out, const std::vector<tim::TimRow>& rows) : out_(out), rows_(rows) {}
  void Status(const std::string& text) override {
    if (!pending_.empty()) out_.Status(pending_);
    pending_ = OneLine(text);
  }
  void ClearPaths() override {}
  void SetRowPath(size_t row, const std::string& path) override {
    const std::string fid = row < rows_.size() ? rows_[row].fid : added_;
    if (!pending_.empty()) out_.Status(pending_);
    pending_.clear();
    out_.Status(fid + ": " + path);
  }
  void AppendRow(const std::string& fid) override { added_ = fid; }
  void Finish(bool ok) {
    if (pending_.empty()) return;
    if (ok)
      out_.Status(pending_);
    else
      out_.Failure(pending_);
    pending_.clear();
  }

 private:
  ProgressLine& out_;
  const std::vector<tim::TimRow>& rows_;
  std::string pending_;
  std::string added_;
};

int RunTim(const Args& a) {
  const auto& pos = a.Positional();
  if (pos.empty() || (pos[0] != "send" && pos[0] != "get")) return UsageError(kName, "say send or get");
  const bool send = pos[0] == "send";
  if (!send && pos.size() > 1) return UsageError(kName, "get takes no files");
  if (a.Value("--port").empty()) return UsageError(kName, "--port is required");

  ProgressLine out(!a.Quiet());
  const std::string folder = tim::TimFolder();
  const std::string ini = tim::IniPath();
  if (Result r = tim::EnsureIni(ini); !r) {
    out.Failure(ini + ": " + r.detail);
    return kExitFailure;
  }
  std::vector<tim::TimRow> rows = tim::LoadTable(ini);

  for (size_t i = 1; i < pos.size(); ++i) {
    const size_t eq = pos[i].find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pos[i].size())
      return UsageError(kName, "files are given as FID=PATH: " + pos[i]);
    const std::string fid = pos[i].substr(0, eq), path = pos[i].substr(eq + 1);
    tim::TimRow* row = nullptr;
    for (auto& r : rows)
      if (!r.fid.empty() && SameFid(r.fid, fid)) {
        row = &r;
        break;
      }
    if (!row) return UsageError(kName, "no row for " + fid + " in " + ini);
    if (tim::IsHexTextFile(path)) {
      const std::string target = tim::DataFilePath(folder, row->fid);
      out.Status("该文件需要被转换，才能使用！ 转换后文件保存为: " + target);
      if (Result r = tim::ConvertHexTextFile(path, target); !r) {
        out.Failure(std::string("创建文件失败! ") + r.detail);
        return kExitFailure;
      }
      row->path = target;
    } else {
      row->path = path;
    }
  }
  if (send) {
    const tim::SendCheck check = tim::CheckSendRows(rows);
    if (!check.ok()) {
      out.Failure(OneLine(check.text));
      return kExitFailure;
    }
  }

  OverlappedComm port;
  if (!port.Open(a.Value("--port"))) {
    out.Failure(std::string(tim::kTextOpenFailed) + " (" + port.LastOpenResult().detail + ")");
    return kExitFailure;
  }
  port.Configure(tim::kTimBaud);
  if (!port.IsOpen()) {
    out.Failure(tim::kTextOpenFailed);
    return kExitFailure;
  }
  InstallInterruptHandler();
  CliTimView view(out, rows);
  const tim::TimOutcome outcome = send ? tim::RunTimSend(port, rows, view, InterruptToken())
                                       : tim::RunTimGet(port, rows, folder, view, InterruptToken());
  view.Finish(outcome == tim::TimOutcome::Success);
  if (outcome == tim::TimOutcome::Success) return kExitOk;
  return Interrupted() ? kExitInterrupted : kExitFailure;
}

const CliCommand kTimCommand({
    kName,
    "send the TIM card files to a terminal, or get them from it",
    "send --port PORT [FID=PATH ...] | get --port PORT",
    "The rows are those of TIMCard/TimCard.ini in the data folder. send: every row with a path\n"
    "is sent (FID=PATH gives a row its path; a .txt file of hexadecimal text is converted to\n"
    "TIMCard/<FID>.bin first). get: the terminal's files are stored as TIMCard/<FID>.bin.\n"
    "Exit 0 on 下传TIM信息成功！ or 获取TIM信息成功！.\n",
    {
        {"--port", "PORT", "COMn or a device path"},
    },
    RunTim,
});

}  // namespace
}  // namespace ol::cli
