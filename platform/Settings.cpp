/*
 * Reads and writes single keys of orchardline.ini in the application directory through the INI
 * profile helpers. WriteSetting is UpdateSetting with the failure reason reduced to a bool, and
 * every call rebuilds the path from AppDirectory().
 */
#include "platform/Settings.h"

#include "platform/DataDir.h"
#include "platform/IniProfile.h"

namespace ol {

std::string SettingsPath() { return AppDirectory() + "orchardline.ini"; }

std::string ReadSetting(const std::string& section, const std::string& key, const std::string& def) {
  return GetProfileString(SettingsPath(), section, key, def);
}

bool WriteSetting(const std::string& section, const std::string& key, const std::string& value) {
  return UpdateSetting(section, key, value).ok();
}

Result UpdateSetting(const std::string& section, const std::string& key, const std::string& value) {
  return UpdateProfileString(SettingsPath(), section, key, value);
}

}  // namespace ol
