// CPLD programming: the outside player program writes a .vme file into the board's CPLD.
//
// The tool's folder comes from orchardline.ini, [Cpld] ToolDirectory (empty: the tool is
// not installed, and the page shows kCpldNotInstalled). The player is
// <folder>/ispVMEmbedded/Version12/VME_usb, started with the .vme path as its only
// argument (never through a shell). Its output (standard output and error) is kept up
// to 1024 bytes, the rest dropped; after 10 s it is killed. The run passed when "PASS!"
// is in the kept output.
//
// Threads: RunCpldPlayer blocks for up to the time limit; run it on a worker (the page
// on its run host, the command line on its own thread). No exception leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/StopToken.h"

namespace ol::console {

inline constexpr const char* kCpldPlayerInTool = "ispVMEmbedded/Version12/VME_usb";
inline constexpr size_t kCpldOutputLimit = 1024;
inline constexpr uint32_t kCpldTimeLimitMs = 10000;

inline constexpr const char* kCpldNotInstalled = "【ispVM System】未安装，请安装后再试!";
inline constexpr const char* kCpldStarting = "进行CPLD文件下装, 请稍候...\r\n";
inline constexpr const char* kCpldPassed = "CPLD下载成功!\r\n";
inline constexpr const char* kCpldFailed = "CPLD下载失败!\r\n";
inline constexpr const char* kCpldFileFilter = "CPLD文件(*.vme)";

// The player's result codes: 0 "PASS!" found, 2 not found, 1 the pipe could not be made,
// -1 the player could not be started.
enum CpldCode : int { kCpldPass = 0, kCpldPipeFailed = 1, kCpldNoPass = 2, kCpldStartFailed = -1 };

struct CpldRun {
  int code = kCpldStartFailed;
  bool killed = false;     // ran past the limit (or the stop) and was killed
  std::string output;      // what the player printed, at most kCpldOutputLimit bytes
  std::string error;       // why it could not start (for the log)
};

// [Cpld] ToolDirectory of orchardline.ini; empty when not set.
std::string CpldToolDirectory();
// <toolDir>/ispVMEmbedded/Version12/VME_usb, with one separator whether or not toolDir
// ends with '/'.
std::string CpldPlayerPath(const std::string& toolDir);
// "PASS!" anywhere in the kept output (zero bytes included).
bool CpldOutputPassed(std::string_view output);
// The console text for a result code: kCpldPassed for 0, kCpldFailed for any other.
const char* CpldOutcomeText(int code);
// "打开<name>文件" for the status bar, name without its folder.
std::string CpldOpenedText(const std::string& vmePath);

// Runs the player of toolDir with vmePath. timeLimitMs is for tests; the page and the
// command line use kCpldTimeLimitMs. A stop kills the player at once (code kCpldNoPass
// unless "PASS!" had already been printed).
CpldRun RunCpldPlayer(const std::string& toolDir, const std::string& vmePath, const StopToken& stop = {},
                      uint32_t timeLimitMs = kCpldTimeLimitMs);

}  // namespace ol::console
