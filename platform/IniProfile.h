// INI profile files with the Windows profile semantics:
// sections and keys match case-insensitively; a read returns the default when the
// file, section or key is missing; a write changes one key and keeps every other line
// (comments, blank lines, order), creating the file and the section when missing.
// Values are bytes as stored (callers convert GBK where a file is GBK).
//
// Writes are safe against other writers and crashes: under an advisory lock on the
// file's folder, held from the read to the rename, the new text goes to a unique
// temporary file in the same folder, is flushed to the disk and renamed over the file.
// So two writers (the window and a command-line run, or two threads) never lose each
// other's keys, and a reader sees the old or the new file whole. A file that exists but
// cannot be read (permission, not a regular file, larger than kMaxProfileBytes) is
// never taken for an empty one: reads give the defaults, writes fail and leave it as it
// is. A symbolic link stays a link: the file it points to is written.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace ol {

// INI files are small; anything larger is refused rather than read whole.
inline constexpr size_t kMaxProfileBytes = 4u << 20;

std::string GetProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& def = "");
int GetProfileInt(const std::string& file, const std::string& section,
                  const std::string& key, int def);
// Changes one key (see above); the result says why a write was refused or failed.
Result UpdateProfileString(const std::string& file, const std::string& section,
                           const std::string& key, const std::string& value);
// The same, true on success (the Windows profile call's shape).
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value);
// All key=value pairs of a section in file order.
std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& file,
                                                                   const std::string& section);

}  // namespace ol
