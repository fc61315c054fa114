// Time zones and broken-down calendar fields.
//
// A Zone is a cheap handle to a zone of the system's time-zone database
// (tzdata, read through the date/tz library). Three kinds exist:
//   - UTC (the default-constructed Zone);
//   - a named zone, from Zone::Load("Asia/Shanghai");
//   - the process's local zone, Zone::Local(), which is resolved each time it
//     is used, so that a test may replace it with ScopedLocalZone.
// The local zone comes from the TZ environment variable, read once: unset
// means /etc/localtime, an empty text means UTC, ":Name" or "Name" means that
// zone of the database; a name the database does not know means UTC.
//
// Thread-safety: Zone values are immutable and may be shared freely. The
// database itself is loaded once and never changes afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace date {
class time_zone;
}  // namespace date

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
  // A zone of the database by name ("Asia/Shanghai", "UTC", "Etc/GMT-8").
  // An unknown name gives an error and no zone.
  static Result<Zone> Load(std::string_view name);

  // The zone's name: "UTC", "Local" for the local zone, else the database name.
  std::string Name() const;
  bool IsLocal() const { return local_; }

  // Offset from UTC in seconds at the given Unix second.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
  // Calendar fields of the instant (Unix seconds and nanoseconds) in this zone.
  Civil ToCivil(std::int64_t unix_seconds, std::int32_t nanosecond) const;
  // The Unix second of a wall-clock reading (calendar fields as seconds since
  // 1970-01-01 00:00:00 of the zone's own clock). A reading that a change of
  // offset skips or repeats maps to one of the instants around it.
  std::int64_t FromLocalSeconds(std::int64_t local_seconds) const;

  // Same database zone (or both UTC, or both the local handle).
  friend bool operator==(const Zone& a, const Zone& b) {
    return a.tz_ == b.tz_ && a.local_ == b.local_;
  }

 private:
  friend class ScopedLocalZone;
  friend Zone ZoneFromTZ(const char* tz);
  Zone(const date::time_zone* tz, bool local) : tz_(tz), local_(local) {}
  // The database zone this handle stands for now; nullptr means UTC.
  const date::time_zone* Resolve() const;

  const date::time_zone* tz_ = nullptr;  // nullptr: UTC (unless local_)
  bool local_ = false;
};

// The zone a value of the TZ environment variable names, by the rules above;
// nullptr stands for an unset TZ. Zone::Local() is ZoneFromTZ(getenv("TZ"))
// taken once, when first needed.
Zone ZoneFromTZ(const char* tz);

// Replaces the process's local zone for the life of the object (tests).
// Not meant to be nested across threads; the previous zone comes back on
// destruction. Aborts the test program when the name is unknown.
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(std::string_view name);
  ~ScopedLocalZone();
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  const date::time_zone* previous_;  // nullptr: no replacement before
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Month and
// day must be in range.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);
bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);

}  // namespace crontab::ctime
