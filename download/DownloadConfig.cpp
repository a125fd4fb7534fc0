/*
 * Checks the installation before a download run and opens the serial port for it, turning each
 * failure into the text the page shows. CheckConfiguration takes the install path from the
 * override or the settings, reads the base package's name from the installation's ini file, and
 * requires that name to be a non-empty regular file. OpenDownloadPort resolves the name, opens by
 * device path or COM number, then sets 115200 8N1. PortOpenFailedText builds every failure
 * message.
 */
#include "download/DownloadConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/IniProfile.h"
#include "platform/PortTable.h"
#include "platform/Settings.h"

namespace ol {

DownloadConfig CheckConfiguration(const std::string& installPathOverride) {
  DownloadConfig c;
  // A non-empty override wins over the stored setting.
  c.installPath = installPathOverride.empty() ? ReadSetting("Download", "InstallPath") : installPathOverride;
  if (c.installPath.empty()) {
    c.message = kTextInstallMissing;
    c.caption = kCaptionConfigError;
    return c;
  }
  std::string fileName = GetProfileString(c.installPath + "/DownloadConfig.ini", "CTLFile", "FileName", "");
  // The installation was written for Windows: a name with folders uses backslashes.
  std::replace(fileName.begin(), fileName.end(), '\\', '/');
  c.basePackagePath = c.installPath + "/" + fileName;
  struct stat st {};
  // A missing file, a folder or a zero-length file all ask for a reinstall.
  if (fileName.empty() || stat(c.basePackagePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    c.message = kTextReinstall;
    c.caption = kCaptionConfigError;
    return c;
  }
  c.ok = true;
  return c;
}

std::string PortOpenFailedText(const std::string& portName, const std::string& reason) {
  // The reason gathers context on its way up ("/dev/x: /dev/x: Is a directory"): a part
  // that repeats the one before it, or the port's own name, is said once.
  std::vector<std::string> parts = {portName.empty() ? std::string("(no port)") : portName};
  // For port "/dev/x" and reason "/dev/x: /dev/x: Is a directory", both "/dev/x" parts match the
  // last kept part and are dropped, giving " /dev/x: Is a directory".
  for (size_t at = 0; at < reason.size();) {
    size_t end = reason.find(": ", at);
    if (end == std::string::npos) end = reason.size();
    std::string part = reason.substr(at, end - at);
    if (!part.empty() && part != parts.back()) parts.push_back(std::move(part));
    // After the last part, end equals the size, so at passes it and the loop ends.
    at = end + 2;
  }
  std::string text = kTextPortOpenFailed;
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " " : ": ") + parts[i];
  return text;
}

bool OpenDownloadPort(SerialComm& port, const std::string& portName, std::string& error) {
  std::string why;
  if (ResolvePortExplained(portName, why).empty()) {
    error = PortOpenFailedText(portName, why);
    return false;
  }
  // A leading slash marks a device path; otherwise the COM name is turned into its number.
  if (portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    port.SetPort(PortNumberFromName(portName));
  }
  if (!port.Open()) {
    const Result r = port.LastOpenResult();
    // The system's detail is preferred; without it, the result code's name is the reason.
    error = PortOpenFailedText(portName, r.detail.empty() ? RcName(r.code) : r.detail);
    return false;
  }
  if (!port.Setup() || !port.SetLine(115200, 8, NOPARITY, ONESTOPBIT)) {
    // The detail is read before Close, so the message can still carry it.
    const std::string detail = port.Device().LastError();
    port.Close();
    error = PortOpenFailedText(portName, "the port could not be set to 115200 baud 8N1" +
                                             (detail.empty() ? std::string() : " (" + detail + ")"));
    return false;
  }
  return true;
}

}  // namespace ol
