/*
 * Helpers around an outside CPLD player program: the tool folder is read from settings, the
 * player's path is built under it, and RunCpldPlayer starts that player through RunChild with an
 * output cap, a time limit and the stop token. A pipe or start failure returns its code and error
 * text without looking at any output. An exited or killed run is judged only by whether "PASS!" is
 * in the kept output.
 */
#include "console/Cpld.h"

#include "platform/ChildProcess.h"
#include "platform/Settings.h"

namespace ol::console {

std::string CpldToolDirectory() { return ReadSetting("Cpld", "ToolDirectory", ""); }

// Trailing slashes are trimmed, but a lone "/" is kept, so "/opt/tool//" and "/opt/tool" both give
// "/opt/tool/" before the player's relative path, and "/" gives "/" followed by that path.
std::string CpldPlayerPath(const std::string& toolDir) {
  std::string path = toolDir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + kCpldPlayerInTool;
}

bool CpldOutputPassed(std::string_view output) { return output.find("PASS!") != std::string_view::npos; }

const char* CpldOutcomeText(int code) { return code == kCpldPass ? kCpldPassed : kCpldFailed; }

std::string CpldOpenedText(const std::string& vmePath) {
  auto slash = vmePath.find_last_of('/');
  std::string name = slash == std::string::npos ? vmePath : vmePath.substr(slash + 1);
  return "打开<" + name + ">文件";
}

CpldRun RunCpldPlayer(const std::string& toolDir, const std::string& vmePath, const StopToken& stop,
                      uint32_t timeLimitMs) {
  CpldRun result;
  // No child is started here, so code keeps its default kCpldStartFailed and only error says why.
  if (toolDir.empty()) {
    result.error = kCpldNotInstalled;
    return result;
  }
  ChildRun run = RunChild({CpldPlayerPath(toolDir), vmePath}, kCpldOutputLimit, timeLimitMs, stop);
  switch (run.status) {
    case ChildRun::Status::PipeFailed:
      result.code = kCpldPipeFailed;
      result.error = run.error;
      return result;
    case ChildRun::Status::StartFailed:
      result.code = kCpldStartFailed;
      result.error = run.error;
      return result;
    // A killed run falls through to the output check, so a "PASS!" printed before the kill still
    // gives kCpldPass.
    case ChildRun::Status::Killed:
      result.killed = true;
      break;
    case ChildRun::Status::Exited:
      break;
  }
  result.output = std::move(run.output);
  result.code = CpldOutputPassed(result.output) ? kCpldPass : kCpldNoPass;
  return result;
}

}  // namespace ol::console
