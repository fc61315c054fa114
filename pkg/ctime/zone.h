// Time zones and broken-down calendar fields.
//
// A Zone is a cheap handle to the rules of a time zone (pkg/ctime/rules.h:
// the system's zone files and POSIX TZ rules, read by our own code, so that
// daylight saving time holds in every year, 2038 and after included). Three
// kinds exist:
//   - UTC (the default-constructed Zone);
//   - a named zone of the database, from Zone::Load("Asia/Shanghai");
//   - the process's local zone, Zone::Local(), which is resolved each time it
//     is used, so that a test may replace it with ScopedLocalZone.
//
// The local zone comes from the TZ environment variable, read once, as the C
// library reads it:
//   - unset: /etc/localtime (UTC when there is no such file);
//   - empty, or "UTC": UTC;
//   - "Name" or ":Name": the zone file of that name under $TZDIR (default
//     /usr/share/zoneinfo), or an absolute path to a zone file;
//   - otherwise a POSIX TZ rule: "CST-8" (UTC+8 all year),
//     "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30".
// A value that is none of these (an unknown name, a broken file, a rule that
// does not parse) is refused: the local zone is then UTC, and
// CheckLocalZone() returns the error, which the service reports at start-up
// instead of running its jobs at the wrong hours.
//
// Changes of offset. One rule, in every zone, for every reading of a
// wall-clock time (FromLocalSeconds, and so Time::Date, the text readers and
// the scheduler):
//   - a wall time that happens twice (the clocks go back) is its earlier
//     instant: 02:30 on 2024-10-27 in Berlin is 02:30 CEST (00:30 UTC);
//   - a wall time that never happens (the clocks go forward) moves forward
//     to the first instant after the gap: 02:30 on 2024-03-31 in Berlin is
//     03:00 CEST (01:00 UTC), the instant the clocks jumped.
//
// Thread-safety: Zone values are immutable and may be shared freely. The
// rules of each zone are read once and kept for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ctime/rules.h"
#include "utils/error.h"

namespace crontab::ctime {

// Calendar fields of an instant in some zone. Month 1-12, day 1-31,
// hour 0-23; weekday 0 (Sunday) to 6; offset is the zone's offset from UTC
// in seconds at that instant.
struct Civil {
  std::int64_t year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
  int weekday = 1;
  std::int32_t offset = 0;
};

class Zone {
 public:
  Zone() = default;  // UTC

  static Zone UTC() { return Zone(); }
  // The process's local zone (see above), resolved at every use.
  static Zone Local() { return Zone(nullptr, true); }
  // A zone of the database by name ("Asia/Shanghai", "UTC", "Etc/GMT-8");
  // "" is UTC and "Local" the local zone. An unknown name gives the error
  // "unknown time zone <name>"; a name that is no plain path below the
  // database's folder (absolute, or with a ".." part) is unknown.
  static Result<Zone> Load(std::string_view name);

  // The zone's name: "UTC", "Local" for the local zone, else the database
  // name, a file's path or the POSIX TZ text it was made from.
  std::string Name() const;
  bool IsLocal() const { return local_; }

  // Offset from UTC in seconds at the given Unix second.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
  // The period of one offset that holds the given Unix second.
  Period PeriodAt(std::int64_t unix_seconds) const;
  // Calendar fields of the instant (Unix seconds and nanoseconds) in this zone.
  Civil ToCivil(std::int64_t unix_seconds, std::int32_t nanosecond) const;
  // The Unix second of a wall-clock reading (calendar fields as seconds since
  // 1970-01-01 00:00:00 of the zone's own clock), by the rule above: a
  // repeated reading is its earlier instant, a skipped one the first instant
  // after the gap.
  std::int64_t FromLocalSeconds(std::int64_t local_seconds) const;

  // Same rules (or both UTC, or both the local handle).
  friend bool operator==(const Zone& a, const Zone& b) {
    return a.rules_ == b.rules_ && a.local_ == b.local_;
  }

 private:
  friend class ScopedLocalZone;
  friend Result<Zone> ZoneFromTZ(const char* tz);
  Zone(const ZoneRules* rules, bool local) : rules_(rules), local_(local) {}
  // The rules this handle stands for now; nullptr means UTC.
  const ZoneRules* Resolve() const;

  const ZoneRules* rules_ = nullptr;  // nullptr: UTC (unless local_); never freed
  bool local_ = false;
};

// The zone a value of the TZ environment variable names, by the rules above;
// nullptr stands for an unset TZ. Zone::Local() is ZoneFromTZ(getenv("TZ"))
// taken once, when first needed.
Result<Zone> ZoneFromTZ(const char* tz);

// The error of the process's TZ value, empty when it names a zone. The
// service calls it at start-up and ends with exit status 2 when it fails.
Error CheckLocalZone();

// Replaces the process's local zone for the life of the object (tests).
// Not meant to be nested across threads; the previous zone comes back on
// destruction. The text is read as a TZ value; one that is refused throws
// std::invalid_argument with the error's text (which a test reports as its
// failure).
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const Zone& zone);
  explicit ScopedLocalZone(std::string_view tz);
  ~ScopedLocalZone();
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  const ZoneRules* previous_ = nullptr;  // nullptr: no replacement before
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Month and
// day must be in range.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);
bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);

}  // namespace crontab::ctime
