// Calendar time values of database records, the service clock and the
// local calendar helpers the jobs use.
//
// Time is an instant (Unix seconds and nanoseconds) together with a Zone;
// calendar fields are always read in the value's own zone. The service's
// outside forms of a Time are:
//   - text:   "YYYY-MM-DD hh:mm:ss" (String), and the shorter report forms;
//   - JSON:   a string of that text, "" for a zero value (MarshalJSON), read
//             back leniently by UnmarshalJSON;
//   - column: Value() for writing, Scan() for reading.
//
// Two instants count as zero: the empty value (0001-01-01 00:00:00 UTC, what
// a default-constructed Time holds) and Zero, 0001-01-01 00:00:00 on the
// historic local mean time of Asia/Shanghai (UTC+08:05:43, taken from the
// time-zone database), which is what a zero date-time column read in that
// zone turns into.
//
// The clock: Now() reads the process's one clock (pkg/clock), which the
// logger and the scheduler read too; tests put a ManualClock in place with
// clock::ScopedClock.
//
// Thread-safety: a Time is a plain value; distinct objects may be used from
// any thread, one object needs outside locking when written. Now() may be
// called from any thread.
//
// Example:
//   ctime::Time prev = ctime::PreviousMonth();   // local time, one month back
//   std::string table = "pay_" + prev.Format("%y%m");
//   ctime::Time t;
//   t.UnmarshalJSON("\"2024-01-25 08:30\"");    // 2024-01-25 08:30:00 local
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/ctime/zone.h"
#include "utils/error.h"

namespace crontab::ctime {

struct ColumnValue;

class Time {
 public:
  // Unix second of the empty value, 0001-01-01 00:00:00 UTC.
  static constexpr std::int64_t kEmptyUnix = -62135596800;

  Time() = default;  // the empty value

  // The instant given by Unix seconds and nanoseconds (normalised into
  // 0..999999999), shown in `zone`.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0, Zone zone = Zone::Local());
  static Time FromSys(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
  // The instant whose calendar fields in `zone` are the given ones. Fields
  // out of their range are normalised by carrying into the next larger
  // field: month 13 is January of the next year, 31 February is 3 March
  // (2 March in a leap year), hour 24 is the next day, negative values borrow.
  // A reading that a change of offset repeats is its earlier instant, one
  // that it skips the first instant after the gap (zone.h).
  static Time Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                   std::int64_t minute, std::int64_t second, std::int64_t nanosecond, Zone zone);

  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  Zone Location() const { return zone_; }
  // The instant on the system clock; instants before 1678 or after 2261 are
  // clamped to those years.
  std::chrono::system_clock::time_point ToSys() const;
  Civil Fields() const { return zone_.ToCivil(sec_, nsec_); }

  // Calendar arithmetic in the value's zone, normalised as in Date.
  Time AddDate(int years, int months, int days) const;
  Time Add(std::chrono::nanoseconds d) const;

  // True for the empty value and for the instant of Zero.
  bool IsZero() const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const;
  bool Equal(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

  // "YYYY-MM-DD hh:mm:ss"; empty for the empty value only.
  std::string String() const;
  // "YYYY-MM-DD", "YYYY-MM", "hh:mm"; empty for the empty value only.
  std::string GetDate() const;
  std::string GetYearMonth() const;
  std::string GetHourMinute() const;
  // The calendar day before, in the value's zone, as "YYYY-MM-DD"; empty for
  // the empty value only.
  std::string YesterdayString() const;
  // Free layout with %Y (year, 4 digits), %y (2 digits), %m, %d, %H, %M, %S
  // (2 digits each) and %% ; other characters are copied.
  std::string Format(std::string_view layout) const;

  // "\"\"" for either zero; else "\"YYYY-MM-DD hh:mm:ss\"". Never fails.
  std::string MarshalJSON() const;
  // Sets the value from a JSON text, reading calendar fields in the local
  // zone (a repeated or skipped reading as in Date). Strips one pair of
  // surrounding double quotes; an empty rest gives Zero; 16 characters get
  // ":00" and 13 get ":00:00" appended; then the first matching form of
  //   YYYY-MM-DD hh:mm:ss[.fraction], YYYY-MM-DD, YYYY/MM/DD, YYYY/M/D
  // sets the value. No match gives the empty value. Never fails.
  void UnmarshalJSON(std::string_view bytes);
  void FromString(std::string_view text) { UnmarshalJSON(text); }

  // Reads a database column value:
  //   NULL        value unchanged, no error;
  //   a Time      taken as it is (instant and zone);
  //   Bytes       must be a valid JSON document, else the JSON syntax error is
  //               returned and the value is unchanged; the document's raw text
  //               then goes through UnmarshalJSON;
  //   otherwise   the error "value is not []byte, value: <value>".
  Error Scan(const ColumnValue& column);
  // "0001-01-01 00:00:00" for either zero, else String(). Never fails.
  std::string Value() const;

 private:
  Time(std::int64_t sec, std::int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(zone) {}

  std::int64_t sec_ = kEmptyUnix;
  std::int32_t nsec_ = 0;
  Zone zone_;
};

// 0001-01-01 00:00:00 in Asia/Shanghai's local mean time (a database lookup
// made when the program loads), shown in the local zone.
extern const Time Zero;

// Raw bytes of a column, as opposed to a text value.
struct Bytes {
  std::string data;
};

// A database column value as Scan receives it. monostate is SQL NULL.
struct ColumnValue {
  std::variant<std::monostate, Time, Bytes, std::string, std::int64_t, double, bool> v;
};

// The current instant of the process's clock (clock::Now()), in the local
// zone.
Time Now();

// The local date-time moved back one calendar month, keeping day and time of
// day; a day the earlier month lacks rolls forward into the month after it
// (31 March gives 3 March, or 2 March in a leap year).
Time PreviousMonth(const Time& t);
inline Time PreviousMonth() { return PreviousMonth(Now()); }

// The last day of the month before t's month: t moved back by as many days
// as its day of month, keeping the time of day.
Time LastDayOfPreviousMonth(const Time& t);
inline Time LastDayOfPreviousMonth() { return LastDayOfPreviousMonth(Now()); }

}  // namespace crontab::ctime
