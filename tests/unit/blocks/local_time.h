#pragma once
// Pins the process to a fixed zone without daylight saving (POSIX form, so no tzdata is needed)
// and builds local calendar instants for the expectations.

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"

namespace dororiruvi::blocks::testing {

inline void use_fixed_zone() {
  setenv("TZ", "MSK-3", 1);
  tzset();
}

// 2026-12-14 is a Monday.
inline SystemTime local(int year, int month, int day, int hour, int minute, int second = 0, int millis = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

}  // namespace dororiruvi::blocks::testing
