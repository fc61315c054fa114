#include "pkg/cron/schedule.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "pkg/ctime/zone.h"

namespace crontab::cron {
namespace {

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
    if (f.names == kDays) count = 7;
    for (int i = 0; i < count; ++i) {
      if (equalFold(text, f.names[i])) return f.min + i;
    }
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
    if (!isStar && dash.size() == 1) hi = f.max == 7 ? 6 : f.max;  // "a/n": a to the end
  }
  if (lo > hi) {
    return Error(field + ": range start " + std::to_string(lo) + " is beyond its end " +
                 std::to_string(hi));
  }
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

}  // namespace

Result<Schedule> Parse(std::string_view expr) {
  auto fields = split(expr, ' ', true);
  if (fields.size() != 5) {
    return Error("expected exactly 5 fields (minute hour day-of-month month day-of-week), found " +
                 std::to_string(fields.size()) + ": \"" + std::string(expr) + "\"");
  }
  Schedule s;
  uint64_t* out[5] = {&s.minute_, &s.hour_, &s.dom_, &s.month_, &s.dow_};
  for (int i = 0; i < 5; ++i) {
    bool star = false;
    auto bits = parseField(fields[i], kFields[i], &star);
    if (!bits.ok()) return bits.error();
    *out[i] = *bits;
    if (i == 2) s.domStar_ = star;
    if (i == 4) s.dowStar_ = star;
  }
  return s;
}

TimePoint Schedule::Next(TimePoint t) const {
  using namespace std::chrono;
  const ctime::Zone zone = ctime::Zone::Local();
  // The walk moves through wall-clock readings of the local zone; fields may
  // run past their range (minute 60, day 32, month 13) and are carried over
  // by normalize, which also sets the instant of the reading.
  ctime::Civil c;
  std::int64_t instant = 0;
  auto at = [&](std::int64_t unix_seconds) {
    instant = unix_seconds;
    c = zone.ToCivil(unix_seconds, 0);
  };
  auto normalize = [&] {
    std::int64_t year = c.year;
    int month = c.month;
    if (month > 12) {
      year += (month - 1) / 12;
      month = (month - 1) % 12 + 1;
    }
    const std::int64_t wall = (ctime::DaysFromCivil(year, month, 1) + c.day - 1) * 86400 +
                              std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60;
    std::int64_t u = zone.FromLocalSeconds(wall);
    // A reading skipped by a change of offset (the hour lost to daylight
    // saving time) resolves to the reading as far after the change, never
    // to one before it: the walk only moves forward.
    const ctime::Civil got = zone.ToCivil(u, 0);
    const std::int64_t got_wall = ctime::DaysFromCivil(got.year, got.month, got.day) * 86400 +
                                  std::int64_t{got.hour} * 3600 + std::int64_t{got.minute} * 60;
    if (got_wall < wall) u += wall - got_wall;
    at(u);
  };

  // Start at the next whole minute after t.
  const std::int64_t secs = floor<seconds>(t).time_since_epoch().count() + 60;
  at(secs);
  normalize();  // drops the seconds
  const std::int64_t yearLimit = c.year + 5;

  while (c.year <= yearLimit) {
    if (!has(month_, c.month)) {
      c.month++;
      c.day = 1;
      c.hour = c.minute = 0;
      normalize();
      continue;
    }
    bool domOk = has(dom_, c.day), dowOk = has(dow_, c.weekday);
    bool dayOk = (domStar_ || dowStar_) ? (domOk && dowOk) : (domOk || dowOk);
    if (!dayOk) {
      c.day++;
      c.hour = c.minute = 0;
      normalize();
      continue;
    }
    if (!has(hour_, c.hour)) {
      c.hour++;
      c.minute = 0;
      normalize();
      continue;
    }
    if (!has(minute_, c.minute)) {
      c.minute++;
      normalize();
      continue;
    }
    return TimePoint(seconds(instant));
  }
  return TimePoint{};
}

}  // namespace crontab::cron
