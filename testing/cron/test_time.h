// Local-time helpers for the scheduler's tests, in the process's local zone
// (ctime::Zone::Local(), which a test sets with ctime::ScopedLocalZone).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "pkg/cron/schedule.h"
#include "pkg/ctime/zone.h"

namespace crontab::cron {

// The instant of a local date and time.
inline TimePoint LocalTime(int y, int mo, int d, int h, int mi) {
  const std::int64_t wall = ctime::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
  return TimePoint(std::chrono::seconds(ctime::Zone::Local().FromLocalSeconds(wall)));
}

// `t` in local time as "YYYY-MM-DD hh:mm Ddd"; "never" for no firing.
inline std::string ShowLocal(std::optional<TimePoint> t) {
  if (!t) return "never";
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const auto secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  const ctime::Civil c = ctime::Zone::Local().ToCivil(secs, 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d %s", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, kDays[c.weekday]);
  return buf;
}

}  // namespace crontab::cron
