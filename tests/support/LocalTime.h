// A moment of the local calendar as time_t, for tests that pin dates and clock times.
#pragma once

#include <ctime>

namespace ol::test {

inline std::time_t LocalTimeT(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace ol::test
