#include "download/DownloadConfig.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/IniProfile.h"
#include "platform/PortTable.h"
#include "platform/Settings.h"

namespace ol {

DownloadConfig CheckConfiguration(const std::string& installPathOverride) {
  DownloadConfig c;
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
  if (fileName.empty() || stat(c.basePackagePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    c.message = kTextReinstall;
    c.caption = kCaptionConfigError;
    return c;
  }
  c.ok = true;
  return c;
}

bool OpenDownloadPort(SerialComm& port, const std::string& portName, std::string& error) {
  if (!portName.empty() && portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    const int number = PortNumberFromName(portName);
    if (number < 1 || number > 1024) {
      error = kTextPortOpenFailed;
      return false;
    }
    port.SetPort(number);
  }
  if (!port.Open() || !port.Setup() || !port.SetLine(115200, 8, NOPARITY, ONESTOPBIT)) {
    port.Close();
    error = kTextPortOpenFailed;
    return false;
  }
  return true;
}

}  // namespace ol
