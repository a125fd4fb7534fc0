// The K420 check's History log: one line per board burnt, in a file named after the work
// order and the day, in the data folder's History folder. The "其他" page and the command
// line both write it through these.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace ol::console {

// "<work order>-YYYYMMDD.txt".
std::string K420HistoryFileName(const std::string& workOrder, int year, int month, int day);

// Appends "%02x %02x %02x %02x %02x %02x %02x %02x  HH:MM:SS\r\n" (the board's 8 identity
// bytes and the local time of `when`, 0: now) to <historyDir>/<K420HistoryFileName>,
// creating the folder and the file when missing. A read-only file is made writable for
// the line and read-only again afterwards. False when the work order is no plain file
// name (a '/' or a NUL in it) or the line could not be written.
bool WriteK420History(const std::string& historyDir, const std::string& workOrder,
                      const std::array<uint8_t, 8>& identity, std::time_t when = 0);

}  // namespace ol::console
