// The rules of a time zone: which offset from UTC is in force at any instant.
//
// A zone's rules come from one of two sources, both read here by our own
// code:
//   - a zone file of the system's database (TZif, RFC 8536, versions 1 to 4):
//     a table of changes of offset, and, from version 2 on, a rule in the
//     POSIX TZ form that holds for every instant after the table ends. The
//     table of Debian's files ends in 2037, so the rule is what gives the
//     daylight saving time of 2038 and after;
//   - a POSIX TZ rule alone, as the TZ environment variable may hold it
//     ("CST-8", "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30").
//
// PeriodAt splits time into periods of one offset each. Two neighbouring
// periods may carry the same offset (a change of name or of the daylight
// flag only, or the edge of the years a rule was worked out for): callers
// treat a period's edges as places where the offset may change, not where
// it must.
//
// Every input is treated as hostile: a file or a text that breaks the format
// anywhere is refused whole with an error (ErrorCode::kInvalidInput) that says
// what is wrong; nothing is read past the bytes given.
//
// Thread-safety: ZoneRules and PosixRule are immutable values once made.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace crontab::ctime {

// Instants before and after everything: the open ends of the first and the
// last period.
inline constexpr std::int64_t kBeginningOfTime = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// One offset in force from `begin` (a Unix second, included) to `end`
// (excluded).
struct Period {
  std::int64_t begin = kBeginningOfTime;
  std::int64_t end = kEndOfTime;
  std::int32_t offset = 0;  // seconds east of UTC
};

// A rule in the POSIX TZ form: a standard offset and, optionally, a daylight
// saving offset with the dates it starts and ends each year.
struct PosixRule {
  // A date of the year a change happens on, and the local time of the
  // change in seconds (-167 h to 167 h; 02:00 when the text gives none).
  struct When {
    enum class Kind : std::uint8_t {
      kJulian1,       // Jn: day n of 1-365, 29 February never counted
      kJulian0,       // n: day n of 0-365, 29 February counted
      kMonthWeekDay,  // Mm.w.d: weekday d of week w (5: the last) of month m
    };
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;  // n for the two Julian kinds
    int month = 0, week = 0, weekday = 0;
    std::int32_t time = 7200;
  };

  std::int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  When start, end;  // start in standard local time, end in daylight time

  Period PeriodAt(std::int64_t unix_seconds) const;
};

// Reads a rule in the POSIX TZ form. A text with daylight saving but no
// dates takes the United States' rule of today (M3.2.0,M11.1.0) for every
// year, as the C library does from 2007 on. The names must have three
// letters at least (or be quoted in angle brackets); offsets are up to
// 24:59:59.
Result<PosixRule> ParsePosixRule(std::string_view text);

struct ZoneRules {
  std::string name;
  // Changes of the table: from at[i] on, offset_after[i] holds. Strictly
  // ascending. Before the first change `initial` holds.
  std::vector<std::int64_t> at;
  std::vector<std::int32_t> offset_after;
  std::int32_t initial = 0;
  // Holds from the last change of the table on (for ever when the table is
  // empty); none: the table's last offset holds for ever.
  std::optional<PosixRule> rule;

  Period PeriodAt(std::int64_t unix_seconds) const;
  // The Unix second of a wall-clock reading (seconds since 1970-01-01
  // 00:00:00 of the zone's clock): a reading shown twice is its earlier
  // instant, a reading skipped the first instant after the gap.
  std::int64_t FromLocalSeconds(std::int64_t local_seconds) const;
};

// Reads a zone file's bytes. Zone files with leap seconds ("right/...") are
// refused: the service counts time without them.
Result<ZoneRules> ParseTZif(std::string_view bytes, std::string name);

// The rules of a POSIX TZ text alone.
Result<ZoneRules> RulesFromPosix(std::string_view text);

}  // namespace crontab::ctime
