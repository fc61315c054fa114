// Local-time helpers for the scheduler's tests.
#pragma once

#include <ctime>
#include <string>

#include "pkg/cron/schedule.h"

namespace crontab::cron {

// The instant of a local date and time (the process's TZ).
inline TimePoint LocalTime(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// `t` in local time through strftime's `format`; "never" for the zero instant.
inline std::string ShowLocal(TimePoint t, const char* format) {
  if (t == TimePoint{}) return "never";
  time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace crontab::cron
