#pragma once
// A wall-clock time in the process's local zone, for tests that fix "today" with a clock.
#include <chrono>
#include <ctime>

namespace kelvanto::testing {

inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace kelvanto::testing
