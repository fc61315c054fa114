/*
 * Turns a five-field cron expression into one bit set per field and searches those sets for the
 * next firing. Parse splits the text, has parseField and parseRange set bit v for each value v a
 * field allows, and derives the flags that the search relies on. Next walks the zone's periods of
 * constant offset in time order and asks nextMatch for the first matching wall-clock reading in
 * each. Instants are Unix seconds and readings are the same count plus the period's offset, so
 * every comparison must keep to one of the two scales.
 */
#include "pkg/cron/schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <string>
#include <vector>

#include "pkg/ctime/zone.h"

namespace crontab::cron {
namespace {

// The limits apply to input values, and parseRange and value recognise the weekday field by max ==
// 7 or by its name table. Another field with a maximum of 7 would therefore be folded like
// weekdays.
struct FieldDef {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] is the value min+i, or null
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldDef kFields[5] = {
    {"minute", 0, 59, nullptr}, {"hour", 0, 23, nullptr},     {"day of month", 1, 31, nullptr},
    {"month", 1, 12, kMonths},  {"day of week", 0, 7, kDays},  // 7 folds to Sunday
};

// The pieces are views into s, so s must outlive them. Without skipEmpty, an empty text still
// gives one empty piece, which lets parseRange read element 0 unchecked, and "1,,2" gives an empty
// middle piece that parseField refuses. With skipEmpty, tabs and newlines separate as well.
std::vector<std::string_view> split(std::string_view s, char sep, bool skipEmpty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep || (skipEmpty && (s[i] == '\t' || s[i] == '\n'))) {
      if (!skipEmpty || i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Only a is folded, so b must already be lower case, as the name tables are.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

Result<int> value(std::string_view text, const FieldDef& f) {
  std::string field = f.name;
  if (f.names) {
    int count = f.max - f.min + 1;
    // The weekday range 0-7 has eight values but kDays holds seven names; the count keeps the loop
    // inside the table.
    if (f.names == kDays) count = 7;
    for (int i = 0; i < count; ++i) {
      if (equalFold(text, f.names[i])) return f.min + i;
    }
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "5x" is refused, and so is a number too large for an int.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Error(field + ": \"" + std::string(text) + "\" is not a number");
  }
  if (v < f.min) {
    return Error(field + ": " + std::to_string(v) + " is below the minimum " +
                 std::to_string(f.min));
  }
  if (v > f.max) {
    return Error(field + ": " + std::to_string(v) + " is above the maximum " +
                 std::to_string(f.max));
  }
  return v;
}

// One comma-separated element: "*", "a", "a-b", each optionally "/step".
Error parseRange(std::string_view text, const FieldDef& f, uint64_t* bits, bool* star) {
  std::string field = f.name;
  auto slash = split(text, '/', false);
  if (slash.size() > 2) return Error(field + ": too many slashes in \"" + std::string(text) + "\"");
  auto dash = split(slash[0], '-', false);
  if (dash.size() > 2) return Error(field + ": too many hyphens in \"" + std::string(text) + "\"");
  int lo, hi;
  bool isStar = dash[0] == "*" || dash[0] == "?";
  if (isStar) {
    if (dash.size() != 1) return Error(field + ": \"" + std::string(text) + "\" is not a range");
    lo = f.min;
    // A star over weekdays stops at 6, since 7 would name Sunday a second time.
    hi = f.max == 7 ? 6 : f.max;
  } else {
    auto a = value(dash[0], f);
    if (!a.ok()) return a.error();
    lo = hi = *a;
    if (dash.size() == 2) {
      auto b = value(dash[1], f);
      if (!b.ok()) return b.error();
      hi = *b;
    }
  }
  int step = 1;
  if (slash.size() == 2) {
    int s = 0;
    auto [ptr, ec] = std::from_chars(slash[1].data(), slash[1].data() + slash[1].size(), s);
    if (slash[1].empty() || ec != std::errc() || ptr != slash[1].data() + slash[1].size() ||
        s <= 0) {
      return Error(field + ": bad step in \"" + std::string(text) + "\"");
    }
    step = s;
    // For minutes, "5/15" becomes 5-59 in steps of 15: 5, 20, 35, 50. A plain "5" keeps hi equal
    // to lo.
    if (!isStar && dash.size() == 1) hi = f.max == 7 ? 6 : f.max;  // "a/n": a to the end
  }
  if (lo > hi) {
    return Error(field + ": range start " + std::to_string(lo) + " is beyond its end " +
                 std::to_string(hi));
  }
  // Weekday 7 is folded here, not in value, so that "5-7" still runs upwards and sets bits 5, 6
  // and 0.
  for (int v = lo; v <= hi; v += step) {
    *bits |= uint64_t{1} << (f.max == 7 && v == 7 ? 0 : v);
  }
  if (isStar && step == 1) *star = true;
  return Error();
}

Result<uint64_t> parseField(std::string_view text, const FieldDef& f, bool* star) {
  uint64_t bits = 0;
  *star = false;
  for (auto part : split(text, ',', false)) {
    if (part.empty()) return Error(std::string(f.name) + ": empty list element");
    if (Error err = parseRange(part, f, &bits, star)) return err;
  }
  return bits;
}

bool has(uint64_t bits, int v) { return (bits >> v) & 1; }

// The lowest value at or above `v` in `bits`, or -1.
int nextBit(uint64_t bits, int v) {
  // Shifting down and back up clears the bits below v: with 0, 15, 30 and 45 set, v = 16 leaves 30
  // as the lowest. A shift by 64 or more is undefined, hence the guard.
  const uint64_t above = v >= 64 ? 0 : bits >> v << v;
  return above == 0 ? -1 : std::countr_zero(above);
}

constexpr std::int64_t kDay = 86400;
// The Gregorian calendar repeats itself, weekdays included, every 400 years;
// two days more cover the offsets between the wall clock and UTC.
constexpr std::int64_t kSearchSpan = (146097 + 2) * kDay;

// Plain division rounds towards zero and would put second -1 on day 0; this gives day -1,
// 1969-12-31.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t ceilMinute(std::int64_t s) { return floorDiv(s + 59, 60) * 60; }

}  // namespace

Result<Schedule> Parse(std::string_view expr) {
  auto fields = split(expr, ' ', true);
  if (fields.size() != 5) {
    return Error("expected exactly 5 fields (minute hour day-of-month month day-of-week), found " +
                 std::to_string(fields.size()) + ": \"" + std::string(expr) + "\"");
  }
  Schedule s;
  // The order must be that of kFields, because one index picks the text, the limits and the
  // target.
  uint64_t* out[5] = {&s.minute_, &s.hour_, &s.dom_, &s.month_, &s.dow_};
  for (int i = 0; i < 5; ++i) {
    bool star = false;
    auto bits = parseField(fields[i], kFields[i], &star);
    if (!bits.ok()) return bits.error();
    *out[i] = *bits;
    if (i == 2) s.domStar_ = star;
    if (i == 4) s.dowStar_ = star;
  }
  s.everyHour_ = s.hour_ == (uint64_t{1} << 24) - 1;
  // Only the day of the month decides (the weekday is `*`): the expression
  // never fires when no chosen month has a chosen day (30 February).
  if (s.dowStar_ && !s.domStar_) {
    static constexpr int kLongest[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The lowest chosen day is enough: if it does not fit a month, no later one does. February
    // counts as 29 days, so "0 0 29 2 *" stays possible.
    const int firstDay = nextBit(s.dom_, 1);
    bool some = false;
    for (int m = 1; m <= 12; ++m) some = some || (has(s.month_, m) && firstDay <= kLongest[m]);
    s.never_ = !some;
  }
  return s;
}

bool Schedule::dayMatches(int day, int weekday) const {
  const bool domOk = has(dom_, day), dowOk = has(dow_, weekday);
  // A starred field has all its bits set, so the "and" leaves the decision to the other field.
  return (domStar_ || dowStar_) ? (domOk && dowOk) : (domOk || dowOk);
}

bool Schedule::Matches(const ctime::Civil& wall) const {
  return has(minute_, wall.minute) && has(hour_, wall.hour) && has(month_, wall.month) &&
         dayMatches(wall.day, wall.weekday);
}

// Each mismatch moves w to the start of the next month, day or hour that could match, then all
// checks run again from the month down. For "30 2 * * *" from 03:10, w goes to midnight, 02:00,
// then 02:30. The limit is exclusive.
std::optional<std::int64_t> Schedule::nextMatch(std::int64_t from, std::int64_t limit) const {
  std::int64_t w = ceilMinute(from);
  while (w < limit) {
    const std::int64_t days = floorDiv(w, kDay);
    std::int64_t year = 0;
    int month = 0, day = 0;
    ctime::CivilFromDays(days, year, month, day);
    if (!has(month_, month)) {
      w = ctime::DaysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) *
          kDay;
      continue;
    }
    // The second modulo keeps days before 1970 in range: day -5 gives -1, then 6, a Saturday.
    const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
    if (!dayMatches(day, weekday)) {
      w = (days + 1) * kDay;
      continue;
    }
    const std::int64_t sod = w - days * kDay;
    const int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60);
    const int h = nextBit(hour_, hour);
    if (h < 0) {
      w = (days + 1) * kDay;
      continue;
    }
    if (h != hour) {
      w = days * kDay + h * 3600;
      continue;
    }
    const int m = nextBit(minute_, minute);
    if (m < 0) {
      w = days * kDay + (hour + 1) * 3600;
      continue;
    }
    w = days * kDay + hour * 3600 + m * 60;
    if (w < limit) return w;
  }
  return std::nullopt;
}

std::optional<TimePoint> Schedule::Next(TimePoint t) const { return Next(t, ctime::Zone::Local()); }

std::optional<TimePoint> Schedule::Next(TimePoint t, const ctime::Zone& zone) const {
  using namespace std::chrono;
  if (never_) return std::nullopt;
  // Rounding down and later starting at ts + 1 makes the result strictly later than t:
  // 07:59:59.999 still finds 08:00:00, while 08:00:00 itself does not.
  const std::int64_t ts = floor<seconds>(t).time_since_epoch().count();
  // Later seconds would overflow the conversion to TimePoint, so instant gives no firing for them.
  const std::int64_t last = duration_cast<seconds>(TimePoint::max().time_since_epoch()).count();
  auto instant = [&](std::int64_t u) -> std::optional<TimePoint> {
    if (u > last) return std::nullopt;
    return TimePoint(duration_cast<TimePoint::duration>(seconds(u)));
  };
  // The walk goes through the zone's periods of one offset from the one
  // that holds t. In each, instants and readings keep their order, so the
  // first matching reading after t is that period's candidate.
  ctime::Period p = zone.PeriodAt(ts);
  std::int32_t before =
      p.begin == ctime::kBeginningOfTime ? p.offset : zone.PeriodAt(p.begin - 1).offset;
  // A reading, not an instant, like the limits passed to nextMatch.
  const std::int64_t horizon = ts + p.offset + kSearchSpan;
  for (;;) {
    const std::int64_t o = p.offset;
    const bool opens = p.begin != ctime::kBeginningOfTime;
    // Readings skipped by a forward change fire at the change.
    if (opens && p.begin > ts && o > before && nextMatch(p.begin + before, p.begin + o)) {
      // In Berlin on 2024-03-31 the gap is 02:00-02:59, so "30 2 * * *" fires at 01:00 UTC, shown
      // as 03:00. It is tested before the period's own readings because no instant in the period
      // is earlier. Requiring p.begin > ts keeps a call made from the change itself from returning
      // it again.
      return instant(p.begin);
    }
    // When Berlin goes back from 03:00 to 02:00, p.begin + before is the reading 03:00, so the
    // second 02:00-02:59 is passed over. After a forward change that bound lies below from and has
    // no effect.
    std::int64_t from = std::max(p.begin, ts + 1) + o;
    // After a backward change, readings the previous period showed already
    // happened: only entries that run every hour take them again.
    if (opens && !everyHour_) from = std::max(from, p.begin + before);
    // The end marker is tested first so that no offset is added to it.
    const bool lastPeriod = p.end == ctime::kEndOfTime || p.end + o >= horizon;
    const std::int64_t limit = lastPeriod ? horizon : p.end + o;
    if (auto w = nextMatch(from, limit)) return instant(*w - o);
    if (lastPeriod) return std::nullopt;
    before = o;
    p = zone.PeriodAt(p.end);
  }
}

}  // namespace crontab::cron
