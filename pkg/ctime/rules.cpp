#include "pkg/ctime/rules.h"

#include <algorithm>
#include <array>

#include "pkg/ctime/zone.h"

namespace crontab::ctime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxRuleText = 256;
// Instants further out than this (about 140 million years) are given the
// offset found at this distance: the year arithmetic stays far from overflow.
constexpr std::int64_t kRuleHorizon = std::int64_t{1} << 52;
// Every instant that shows a wall-clock reading lies within this distance
// of it (offsets are below 26 hours).
constexpr std::int64_t kMaxOffsetDistance = 26 * 3600;
constexpr std::int64_t kLocalLimit = std::int64_t{1} << 62;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int WeekdayOfDays(std::int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// The local day (days since 1970-01-01) a rule's date falls on in `year`.
std::int64_t DayOf(const PosixRule::When& w, std::int64_t year) {
  const std::int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (w.kind) {
    case PosixRule::When::Kind::kJulian1:
      return jan1 + w.day - 1 + (IsLeapYear(year) && w.day >= 60 ? 1 : 0);
    case PosixRule::When::Kind::kJulian0:
      return jan1 + w.day;
    case PosixRule::When::Kind::kMonthWeekDay:
      break;
  }
  const std::int64_t first = DaysFromCivil(year, w.month, 1);
  int day = 1 + (w.weekday - WeekdayOfDays(first) + 7) % 7 + (w.week - 1) * 7;
  while (day > DaysInMonth(year, w.month)) day -= 7;
  return first + day - 1;
}

// A cursor over a rule's text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Lit(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  // A decimal number of 1 to `max_digits` digits.
  bool Number(int max_digits, int& out) {
    out = 0;
    int n = 0;
    while (n < max_digits && IsDigit(Peek()) && !AtEnd()) {
      out = out * 10 + (s_[pos_++] - '0');
      ++n;
    }
    return n > 0 && !IsDigit(Peek());
  }
  // A zone abbreviation: three letters or more, or <...> of letters, digits,
  // '+' and '-'.
  bool Name() {
    std::size_t n = 0;
    if (Lit('<')) {
      while (!AtEnd() && (IsAlnum(Peek()) || Peek() == '+' || Peek() == '-')) ++pos_, ++n;
      return n >= 3 && Lit('>');
    }
    while (!AtEnd() && IsAlpha(Peek())) ++pos_, ++n;
    return n >= 3;
  }
  // [+-]hh[:mm[:ss]], hh up to max_hours; seconds in `out`.
  bool Clock(int max_hours, std::int32_t& out) {
    int sign = 1;
    if (Lit('-')) {
      sign = -1;
    } else {
      Lit('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Number(3, h) || h > max_hours) return false;
    if (Lit(':')) {
      if (!Number(2, m) || m > 59) return false;
      if (Lit(':') && (!Number(2, sec) || sec > 59)) return false;
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Date(PosixRule::When& w) {
    using Kind = PosixRule::When::Kind;
    if (Lit('J')) {
      w.kind = Kind::kJulian1;
      if (!Number(3, w.day) || w.day < 1 || w.day > 365) return false;
    } else if (Lit('M')) {
      w.kind = Kind::kMonthWeekDay;
      if (!Number(2, w.month) || w.month < 1 || w.month > 12) return false;
      if (!Lit('.') || !Number(1, w.week) || w.week < 1 || w.week > 5) return false;
      if (!Lit('.') || !Number(1, w.weekday) || w.weekday > 6) return false;
    } else {
      w.kind = Kind::kJulian0;
      if (!Number(3, w.day) || w.day > 365) return false;
    }
    w.time = 7200;
    if (Lit('/') && !Clock(167, w.time)) return false;
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error Refused(std::string_view text, std::string_view why) {
  std::string shown(text.substr(0, 64));
  return Error(
      ErrorCode::kInvalidInput,
      "POSIX TZ rule \"" + shown + (text.size() > 64 ? "...\": " : "\": ") + std::string(why));
}

}  // namespace

Result<PosixRule> ParsePosixRule(std::string_view text) {
  if (text.size() > kMaxRuleText) return Refused(text, "longer than 256 bytes");
  Reader r(text);
  PosixRule rule;
  std::int32_t west = 0;
  if (!r.Name()) return Refused(text, "no standard zone name of three letters or more");
  if (!r.Clock(24, west)) return Refused(text, "no valid standard offset after the name");
  rule.std_offset = -west;
  if (r.AtEnd()) return rule;
  if (!r.Name()) return Refused(text, "no valid daylight saving zone name");
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.AtEnd() && r.Peek() != ',') {
    if (!r.Clock(24, west)) return Refused(text, "no valid daylight saving offset");
    rule.dst_offset = -west;
  }
  if (r.AtEnd()) {
    // The C library's default: the United States' rule since 2007.
    rule.start = {PosixRule::When::Kind::kMonthWeekDay, 0, 3, 2, 0, 7200};
    rule.end = {PosixRule::When::Kind::kMonthWeekDay, 0, 11, 1, 0, 7200};
    return rule;
  }
  if (!r.Lit(',') || !r.Date(rule.start)) return Refused(text, "no valid start date");
  if (!r.Lit(',') || !r.Date(rule.end)) return Refused(text, "no valid end date");
  if (!r.AtEnd()) return Refused(text, "unexpected text after the end date");
  return rule;
}

Period PosixRule::PeriodAt(std::int64_t unix_seconds) const {
  if (!has_dst) return Period{kBeginningOfTime, kEndOfTime, std_offset};
  if (unix_seconds > kRuleHorizon) {
    return Period{kRuleHorizon + 1, kEndOfTime, PeriodAt(kRuleHorizon).offset};
  }
  if (unix_seconds < -kRuleHorizon) {
    return Period{kBeginningOfTime, -kRuleHorizon, PeriodAt(-kRuleHorizon).offset};
  }
  std::int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(FloorDiv(unix_seconds + std_offset, kSecondsPerDay), year, month, day);

  // The changes of five years around the instant, in order; a tie keeps the
  // order of the years and puts the start before the end within a year.
  struct Change {
    std::int64_t at;
    std::int32_t offset;
  };
  std::array<Change, 10> changes;
  for (int i = 0; i < 5; ++i) {
    const std::int64_t y = year - 2 + i;
    changes[2 * i] = {DayOf(start, y) * kSecondsPerDay + start.time - std_offset, dst_offset};
    changes[2 * i + 1] = {DayOf(end, y) * kSecondsPerDay + end.time - dst_offset, std_offset};
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  Period p{unix_seconds, kEndOfTime, std_offset};
  for (const Change& c : changes) {
    if (c.at <= unix_seconds) {
      p.begin = c.at;
      p.offset = c.offset;
    } else {
      p.end = c.at;
      break;
    }
  }
  // Periods end at the horizon, where the outer ones begin.
  p.begin = std::max(p.begin, -kRuleHorizon);
  p.end = std::min(p.end, kRuleHorizon + 1);
  return p;
}

Period ZoneRules::PeriodAt(std::int64_t unix_seconds) const {
  if (at.empty())
    return rule ? rule->PeriodAt(unix_seconds) : Period{kBeginningOfTime, kEndOfTime, initial};
  if (unix_seconds < at.front()) return Period{kBeginningOfTime, at.front(), initial};
  if (unix_seconds >= at.back()) {
    if (!rule) return Period{at.back(), kEndOfTime, offset_after.back()};
    Period p = rule->PeriodAt(unix_seconds);
    p.begin = std::max(p.begin, at.back());
    return p;
  }
  const auto next = std::upper_bound(at.begin(), at.end(), unix_seconds);
  const auto i = static_cast<std::size_t>(next - at.begin()) - 1;
  return Period{at[i], *next, offset_after[i]};
}

std::int64_t ZoneRules::FromLocalSeconds(std::int64_t local_seconds) const {
  const std::int64_t local = std::clamp(local_seconds, -kLocalLimit, kLocalLimit);
  // The periods around the reading in order of time: the first that shows
  // it gives its earlier instant; a period that begins after the reading
  // (its first reading is later) means the reading fell into the gap before
  // it, and that period's first instant is the answer.
  Period p = PeriodAt(local - kMaxOffsetDistance);
  for (;;) {
    const std::int64_t u = local - p.offset;
    if (u < p.begin) return p.begin;
    if (u < p.end || p.end == kEndOfTime) return u;
    p = PeriodAt(p.end);
  }
}

Result<ZoneRules> RulesFromPosix(std::string_view text) {
  Result<PosixRule> rule = ParsePosixRule(text);
  if (!rule.ok()) return rule.error();
  ZoneRules z;
  z.name = std::string(text);
  z.initial = rule->std_offset;
  z.rule = *rule;
  return z;
}

}  // namespace crontab::ctime
