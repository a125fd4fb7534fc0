// What the download page checks and opens before a run, without any window: the
// payment-product installation that supplies the base system package, and the port.
// The page shows the returned texts in message boxes; the command line prints them.
#pragma once

#include <string>

#include "serial/SerialComm.h"

namespace ol {

inline constexpr const char* kTextInstallMissing = "请安装\"支付产品应用软件\"V5.3或以上版本!";
inline constexpr const char* kTextReinstall = "请重新安装\"支付产品应用软件\"V5.3或以上版本!";
inline constexpr const char* kCaptionConfigError = "错误!";
inline constexpr const char* kTextPortOpenFailed = "串口打开失败!可能被其他进程占用.";

struct DownloadConfig {
  bool ok = false;
  std::string installPath;      // folder of the payment-product software
  std::string basePackagePath;  // install path + "/" + DownloadConfig.ini [CTLFile] FileName
  std::string message;          // when not ok: the message box text
  std::string caption;          // when not ok: "错误!"
};

// The settings file's [Download] InstallPath (or installPathOverride when not empty)
// must name the installation; its "DownloadConfig.ini" section "CTLFile" key "FileName"
// names the base system package, which must exist and not be empty.
DownloadConfig CheckConfiguration(const std::string& installPathOverride = "");

// Opens a port for a download run as the page's Start does: the port is named "COMn"
// (n from 1 to 1024) or by an absolute device path; Open, Setup, event mask, then
// 115200 baud 8N1. On failure the port is closed and error holds PortOpenFailedText:
// "串口打开失败!可能被其他进程占用." followed by the port's name and the reason.
bool OpenDownloadPort(SerialComm& port, const std::string& portName, std::string& error);

// "串口打开失败!可能被其他进程占用. " + port name + ": " + reason (the system's words, or
// why the name names no device).
std::string PortOpenFailedText(const std::string& portName, const std::string& reason);

}  // namespace ol
