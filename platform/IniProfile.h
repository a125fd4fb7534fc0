// INI profile files with the Windows profile semantics:
// sections and keys match case-insensitively; a read returns the default when the
// file, section or key is missing; a write changes one key and keeps every other line
// (comments, blank lines, order), creating the file and the section when missing.
// Values are bytes as stored (callers convert GBK where a file is GBK).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ol {

std::string GetProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& def = "");
int GetProfileInt(const std::string& file, const std::string& section,
                  const std::string& key, int def);
// Writes through a temporary file and rename, so a crash never leaves half a file.
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value);
// All key=value pairs of a section in file order.
std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& file,
                                                                   const std::string& section);

}  // namespace ol
