// orchardline.ini in the data folder: the values that other installations kept in the
// Windows registry on the original machines.
//   [Download] InstallPath=<folder of the payment-product software>
//   [Ports]    COM5=/dev/serial/by-id/...   (operator's overrides of the port table)
// Written like every INI of the tool (platform/IniProfile.h): locked, whole, never lost
// to a concurrent writer, a symbolic link kept.
#pragma once

#include <string>

#include "platform/Result.h"

namespace ol {

std::string SettingsPath();  // AppDirectory() + "orchardline.ini"
std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& def = "");
bool WriteSetting(const std::string& section, const std::string& key, const std::string& value);
// The same with the reason of a failure (an unreadable file, a lock held too long, ...).
Result UpdateSetting(const std::string& section, const std::string& key, const std::string& value);

}  // namespace ol
