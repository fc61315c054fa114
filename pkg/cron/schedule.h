// Cron expressions: the standard five fields, minute hour day-of-month month
// day-of-week, evaluated in the process's local time zone.
//
// Each field accepts numbers, `*`, lists ("1,15"), ranges ("1-5"), steps
// ("*/10", "8-18/2", "5/15" meaning 5 to the field's end every 15), month
// names (JAN-DEC) and weekday names (SUN-SAT), case-insensitive. Weekday 7 is
// Sunday, like 0. When both day fields are restricted a day matches if either
// matches; when one of them is `*` only the other decides (classic cron).
//
// Firings. An expression names wall-clock readings (minutes of the zone's
// calendar); a reading that happens once fires at its instant. Where the
// zone's offset changes, one rule holds in every zone:
//   - the clocks go back (readings happen twice): a matching reading fires
//     once, at its earlier instant, so a firing is never delayed by the hour.
//     An entry whose hour field matches every hour (`* * * * *`,
//     `*/5 * * * *`, `0 * * * *`) runs by the elapsed clock instead and fires
//     in both passes: an entry that matches every minute fires every minute;
//   - the clocks go forward (readings are skipped): the skipped readings
//     that match fire once, at the instant of the change, the first instant
//     after the gap, so a firing is never skipped.
// In Berlin on 2024-10-27 (02:00-02:59 twice) `30 2 * * *` fires at 02:30
// CEST only, `0 * * * *` at 02:00 CEST and again at 02:00 CET. In New York on
// 2027-03-14 (02:00-02:59 skipped) `30 2 * * *` and `0 3 * * *` both fire at
// 03:00 EDT.
//
// The search for the next firing reaches 400 years ahead, the period of the
// Gregorian calendar with its weekdays, so it finds every firing that exists;
// an expression that never fires ("0 0 30 2 *") gives no firing, a value
// apart from every instant.
//
// Example:
//   auto s = cron::Parse("0 8 1 * *");   // 08:00 on the 1st of every month
//   if (s.ok()) next = s->Next(now);     // std::nullopt: never
//
// Schedule is a plain value: immutable after parsing, safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/ctime/zone.h"
#include "utils/error.h"

namespace crontab::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first firing strictly after `t` (by the rule above, at second 0 of
  // its minute, or at a change of offset), in local time; std::nullopt when
  // the expression never fires, or when its next firing lies beyond what a
  // TimePoint holds (the year 2262).
  std::optional<TimePoint> Next(TimePoint t) const;
  // The same in `zone`.
  std::optional<TimePoint> Next(TimePoint t, const ctime::Zone& zone) const;

  // Whether a wall-clock reading matches the fields (its seconds aside).
  bool Matches(const ctime::Civil& wall) const;

 private:
  friend Result<Schedule> Parse(std::string_view expr);
  bool dayMatches(int day, int weekday) const;
  // The first matching reading at or after the wall-clock second `from`
  // (seconds since 1970-01-01 00:00 of the zone's clock) and before `limit`.
  std::optional<std::int64_t> nextMatch(std::int64_t from, std::int64_t limit) const;

  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool domStar_ = false, dowStar_ = false;
  bool everyHour_ = false;  // the hour field matches all 24 hours
  bool never_ = false;      // no day of any year matches
};

// Parses an expression; the error names the field and what is wrong, e.g.
// "minute: 61 is above the maximum 59".
Result<Schedule> Parse(std::string_view expr);

}  // namespace crontab::cron
