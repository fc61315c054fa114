/*
 * Turns calendar fields and texts into instants and back. Reading a column goes from Scan through
 * UnmarshalJSON to the two parsers and then to Date, which carries fields that are out of range
 * and asks the zone for the Unix second. Writing goes from Value or MarshalJSON through String to
 * Format, which reads the fields in the value's own zone. FromUnix and Date leave nanoseconds in
 * 0..999999999, and Before, IsZero and Equal rely on that to compare instants part by part.
 */
#include "pkg/ctime/ctime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "utils/conv.h"

namespace crontab::ctime {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Splits a total into a quotient and a remainder in [0, base).
void Norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  if (lo < 0) {
    // Rounds the borrow up without taking one too many at exact multiples: with base 60, lo = -60
    // gives n = 1 and lo = 0, while lo = -61 gives n = 2 and lo = 59.
    const std::int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    hi += lo / base;
    lo %= base;
  }
}

// Pads with zeros on the left. The sign is written first and does not count towards the width, so
// -5 at width 4 becomes -0005; a longer number is not cut.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  // A 64-bit value has at most 19 digits, so to_chars cannot run out of room and its error code
  // can be dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// The Zero instant: 0001-01-01 00:00:00 read in Asia/Shanghai.
const Time& ZeroInstant() {
  // Built on the first call, so IsZero and UnmarshalJSON do not depend on whether the global Zero
  // has been initialised yet.
  static const Time zero = [] {
    Result<Zone> shanghai = Zone::Load("Asia/Shanghai");
    const std::int64_t local = DaysFromCivil(1, 1, 1) * 86400;
    // Without the zone the midnight is taken as UTC: -719162 days * 86400 = -62135596800, the same
    // instant as the empty value.
    const std::int64_t unix = shanghai.ok() ? shanghai->FromLocalSeconds(local) : local;
    return Time::FromUnix(unix, 0, Zone::Local());
  }();
  return zero;
}

// A small cursor over the text of a date-time form.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner. Fixed can fail after it has consumed some
  // digits and there is no way back, so each form is tried with a new scanner.
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool Fixed(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!Digit()) return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }
  // One digit, or two when a second follows.
  bool OneOrTwo(int& out) {
    if (!Digit()) return false;
    out = s_[pos_++] - '0';
    // Takes at most two digits: of "123" it leaves the 3, on which the caller's next Lit or AtEnd
    // fails.
    if (Digit()) out = out * 10 + (s_[pos_++] - '0');
    return true;
  }
  // "." and at least one digit; keeps nanoseconds from the first nine.
  bool Fraction(std::int32_t& nanos) {
    if (pos_ + 1 >= s_.size() || s_[pos_] != '.' || !IsDigit(s_[pos_ + 1])) return false;
    ++pos_;
    std::int32_t scale = 100'000'000;
    nanos = 0;
    while (Digit()) {
      nanos += (s_[pos_++] - '0') * scale;
      // The scale is 1 at the ninth digit and 0 after it, so further digits are consumed but add
      // nothing.
      scale /= 10;
    }
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  bool Digit() const { return pos_ < s_.size() && IsDigit(s_[pos_]); }
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
};

bool ValidDate(const Parsed& p) {
  // The month is checked first, so DaysInMonth is asked only about months 1 to 12.
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= DaysInMonth(p.year, p.month);
}

bool ParseDateTime(std::string_view s, Parsed& p) {
  Scanner sc(s);
  if (!(sc.Fixed(4, p.year) && sc.Lit('-') && sc.Fixed(2, p.month) && sc.Lit('-') &&
        sc.Fixed(2, p.day) && sc.Lit(' ') && sc.Fixed(2, p.hour) && sc.Lit(':') &&
        sc.Fixed(2, p.minute) && sc.Lit(':') && sc.Fixed(2, p.second))) {
    return false;
  }
  // The result is ignored because the fraction is optional. A "." without a digit leaves the
  // cursor in place, and AtEnd then rejects the text.
  sc.Fraction(p.nanos);
  // Upper bounds are enough, as Fixed yields no negative numbers. Hour 24 or second 60 must be
  // refused here, because Date would quietly carry them.
  return sc.AtEnd() && ValidDate(p) && p.hour < 24 && p.minute < 60 && p.second < 60;
}

bool ParseDate(std::string_view s, char sep, bool short_fields, Parsed& p) {
  Scanner sc(s);
  auto field = [&](int& out) { return short_fields ? sc.OneOrTwo(out) : sc.Fixed(2, out); };
  return sc.Fixed(4, p.year) && sc.Lit(sep) && field(p.month) && sc.Lit(sep) && field(p.day) &&
         sc.AtEnd() && ValidDate(p);
}

}  // namespace

const Time Zero = ZeroInstant();

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec, Zone zone) {
  Norm(sec, nsec, kNanosPerSecond);
  return Time(sec, static_cast<std::int32_t>(nsec), zone);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  // Passes the whole count as nanoseconds; Norm splits it and also handles counts before 1970.
  return FromUnix(0, ns.count(), zone);
}

Time Time::Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                std::int64_t minute, std::int64_t second, std::int64_t nanosecond, Zone zone) {
  // Months count from 0 here to fit Norm's range: month 0 gives m = -1, which becomes 11 with one
  // year borrowed, December of the year before.
  std::int64_t m = month - 1;
  Norm(year, m, 12);
  // Goes from the smallest unit up, since each carry can push the next field out of range:
  // 23:59:60 makes the minute 60, then the hour 24, then adds a day.
  Norm(second, nanosecond, kNanosPerSecond);
  Norm(minute, second, 60);
  Norm(hour, minute, 60);
  Norm(day, hour, 24);
  // Counts on from the first of the month, so a surplus day needs no case of its own: 31 April is
  // 1 April plus 30 days, 1 May.
  const std::int64_t days = DaysFromCivil(year, static_cast<int>(m) + 1, 1) + day - 1;
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return Time(zone.FromLocalSeconds(local), static_cast<std::int32_t>(nanosecond), zone);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  // Nanosecond counts reach from 1677 to 2262; instants outside are clamped.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  // The limit is one second short of the largest count, which leaves room to add nsec_ without
  // overflow.
  const std::int64_t sec = std::clamp(sec_, -kLimit, kLimit);
  const auto ns = std::chrono::nanoseconds(sec * kNanosPerSecond + nsec_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

Time Time::AddDate(int years, int months, int days) const {
  // Moves calendar fields, not a span of seconds, so the time of day stays the same across a
  // change of offset unless the new day skips that reading.
  const Civil c = Fields();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
              c.nanosecond, zone_);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // The remainder has the sign of d, so the nanosecond sum can be negative or pass one second;
  // FromUnix normalises it.
  return FromUnix(sec_ + d.count() / kNanosPerSecond, nsec_ + d.count() % kNanosPerSecond, zone_);
}

bool Time::IsZero() const {
  if (sec_ == kEmptyUnix && nsec_ == 0) return true;
  const Time& zero = ZeroInstant();
  return sec_ == zero.sec_ && nsec_ == zero.nsec_;
}

bool Time::Before(const Time& other) const {
  return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_);
}

bool Time::After(const Time& other) const { return other.Before(*this); }

std::string Time::Format(std::string_view layout) const {
  const Civil c = Fields();
  std::string out;
  out.reserve(layout.size() + 8);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // A "%" at the very end has no letter after it and is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        AppendPadded(out, c.year, 4);
        break;
      case 'y':
        // In C++ the remainder of a negative year is negative; adding 100 brings year -1 to 99.
        AppendPadded(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case 'm':
        AppendPadded(out, c.month, 2);
        break;
      case 'd':
        AppendPadded(out, c.day, 2);
        break;
      case 'H':
        AppendPadded(out, c.hour, 2);
        break;
      case 'M':
        AppendPadded(out, c.minute, 2);
        break;
      case 'S':
        AppendPadded(out, c.second, 2);
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

namespace {
// Narrower than IsZero: Zero still prints its date in the text forms, while MarshalJSON and Value
// treat both zeros alike.
bool IsEmptyValue(const Time& t) { return t.Unix() == Time::kEmptyUnix && t.Nanosecond() == 0; }
}  // namespace

std::string Time::String() const {
  return IsEmptyValue(*this) ? std::string() : Format("%Y-%m-%d %H:%M:%S");
}

std::string Time::GetDate() const {
  return IsEmptyValue(*this) ? std::string() : Format("%Y-%m-%d");
}

std::string Time::GetYearMonth() const {
  return IsEmptyValue(*this) ? std::string() : Format("%Y-%m");
}

std::string Time::GetHourMinute() const {
  return IsEmptyValue(*this) ? std::string() : Format("%H:%M");
}

std::string Time::YesterdayString() const {
  // Formatted directly: the day before 0001-01-02 UTC is the empty value's
  // day, which GetDate would print as nothing.
  return IsEmptyValue(*this) ? std::string() : AddDate(0, 0, -1).Format("%Y-%m-%d");
}

std::string Time::MarshalJSON() const {
  return IsZero() ? std::string("\"\"") : "\"" + String() + "\"";
}

void Time::UnmarshalJSON(std::string_view bytes) {
  std::string_view s = bytes;
  // The size check keeps a lone quote, which is both front and back, from being stripped.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.empty()) {
    *this = ZeroInstant();
    return;
  }
  std::string text(s);
  // Length alone decides. The date forms have at most 10 characters, so the suffix cannot spoil
  // one of them.
  if (text.size() == 16) {
    text += ":00";
  } else if (text.size() == 13) {
    text += ":00:00";
  }
  // One object serves all attempts. ParseDateTime sets the hour only after a blank behind the day,
  // and a text with that blank cannot match a date form, so no stale time gets into a date.
  Parsed p;
  if (ParseDateTime(text, p) || ParseDate(text, '-', false, p) || ParseDate(text, '/', false, p) ||
      ParseDate(text, '/', true, p)) {
    *this = Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nanos, Zone::Local());
    return;
  }
  *this = Time();
}

Error Time::Scan(const ColumnValue& column) {
  struct Visitor {
    Time& self;
    Error operator()(const std::monostate&) const { return Error(); }
    Error operator()(const Time& t) const {
      self = t;
      return Error();
    }
    Error operator()(const Bytes& b) const {
      // Checks without throwing; only a refused text is parsed again, to get the message from the
      // exception.
      if (!nlohmann::json::accept(b.data)) return SyntaxError(b.data);
      std::string_view raw = b.data;
      constexpr std::string_view kSpace = " \t\r\n";
      // UnmarshalJSON needs the quote as first and last character, so the blanks that JSON allows
      // around a document go first.
      raw.remove_prefix(std::min(raw.find_first_not_of(kSpace), raw.size()));
      raw.remove_suffix(raw.size() - (raw.find_last_not_of(kSpace) + 1));
      // The text is passed on undecoded. Valid JSON that is not a date, such as null or a number,
      // gives the empty value and no error.
      self.UnmarshalJSON(raw);
      return Error();
    }
    Error operator()(const std::string& s) const { return NotBytes(s); }
    Error operator()(std::int64_t i) const { return NotBytes(std::to_string(i)); }
    Error operator()(double d) const {
      std::string text;
      utils::AppendDouble(d, text);
      return NotBytes(text);
    }
    Error operator()(bool b) const { return NotBytes(b ? "true" : "false"); }
    static Error SyntaxError(const std::string& data) {
      try {
        nlohmann::json doc = nlohmann::json::parse(data);
      } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
      }
      return Error("invalid JSON");
    }
    static Error NotBytes(const std::string& text) {
      return Error("value is not []byte, value: " + text);
    }
  };
  return std::visit(Visitor{*this}, column.v);
}

std::string Time::Value() const { return IsZero() ? "0001-01-01 00:00:00" : String(); }

Time PreviousMonth(const Time& t) { return t.AddDate(0, -1, 0); }

// Taking the day number away lands on day 0: 20 January less 20 days is 31 December.
Time LastDayOfPreviousMonth(const Time& t) { return t.AddDate(0, 0, -t.Fields().day); }

}  // namespace crontab::ctime
