// orchardline.ini in the data folder: the values that other installations kept in the
// Windows registry on the original machines.
//   [Download] InstallPath=<folder of the payment-product software>
//   [Ports]    COM5=/dev/serial/by-id/...   (operator's overrides of the port table)
#pragma once

#include <string>

namespace ol {

std::string SettingsPath();  // AppDirectory() + "orchardline.ini"
std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& def = "");
bool WriteSetting(const std::string& section, const std::string& key, const std::string& value);

}  // namespace ol
