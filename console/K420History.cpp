/*
 * Builds the History file name "<work order>-YYYYMMDD.txt" and appends one line per board with its
 * 8 identity bytes in hex and the time. The file is kept read-only between writes: owner write
 * permission is added before the append, and every write bit is removed afterwards.
 */
#include "console/K420History.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/DataDir.h"

namespace ol::console {

std::string K420HistoryFileName(const std::string& workOrder, int year, int month, int day) {
  char date[32];
  // Month and day are padded to two digits; the year is printed as given.
  std::snprintf(date, sizeof date, "-%d%02d%02d.txt", year, month, day);
  return workOrder + date;
}

bool WriteK420History(const std::string& historyDir, const std::string& workOrder,
                      const std::array<uint8_t, 8>& identity, std::time_t when) {
  if (when == 0) when = std::time(nullptr);
  std::tm tm{};
  // The file's date and the line's time both come from this one converted moment.
  localtime_r(&when, &tm);
  // The work order names a file in the History folder, never a path elsewhere.
  if (workOrder.find('/') != std::string::npos || workOrder.find('\0') != std::string::npos) return false;
  if (!MakeDirs(historyDir)) return false;
  std::string path = historyDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += K420HistoryFileName(workOrder, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  struct stat st {};
  // Only an existing file is made writable; fopen in append mode creates a missing one.
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  char line[80];
  const auto& id = identity;
  std::snprintf(line, sizeof line, "%02x %02x %02x %02x %02x %02x %02x %02x  %02d:%02d:%02d\r\n", id[0], id[1], id[2],
                id[3], id[4], id[5], id[6], id[7], tm.tm_hour, tm.tm_min, tm.tm_sec);
  const bool written = std::fputs(line, f) >= 0;
  // The close result counts too, because buffered data may only be written then.
  const bool closed = std::fclose(f) == 0;
  // Write bits are removed even when the line failed, so the file is read-only whatever the
  // result.
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  return written && closed;
}

}  // namespace ol::console
