// Cron expressions: the standard five fields, minute hour day-of-month month
// day-of-week, evaluated in the process's local time zone.
//
// Each field accepts numbers, `*`, lists ("1,15"), ranges ("1-5"), steps
// ("*/10", "8-18/2", "5/15" meaning 5 to the field's end every 15), month
// names (JAN-DEC) and weekday names (SUN-SAT), case-insensitive. Weekday 7 is
// Sunday, like 0. When both day fields are restricted a day matches if either
// matches; when one of them is `*` only the other decides (classic cron).
//
// Example:
//   auto s = cron::Parse("0 8 1 * *");   // 08:00 on the 1st of every month
//   if (s.ok()) next = s->Next(now);
//
// Schedule is a plain value: immutable after parsing, safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace crontab::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first minute strictly after `t` (at second 0) that the expression
  // matches, in local time. Returns the zero time point when there is none
  // within five years (e.g. "0 0 30 2 *").
  TimePoint Next(TimePoint t) const;

 private:
  friend Result<Schedule> Parse(std::string_view expr);
  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool domStar_ = false, dowStar_ = false;
};

// Parses an expression; the error names the field and what is wrong, e.g.
// "minute: 61 is above the maximum 59".
Result<Schedule> Parse(std::string_view expr);

}  // namespace crontab::cron
