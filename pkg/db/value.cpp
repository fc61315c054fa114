/*
 * Converts database values to the types callers ask for and to the text shown in the statement
 * log. The typed getters of a row first look the column up by name, then branch on the alternative
 * the value holds; NULL becomes the zero of the requested type, and a misfit becomes an Error
 * naming the column. Date-times are kept as an instant plus a zone name, and the name is resolved
 * only when the value is printed, through a process-wide cache behind a mutex.
 */
#include "pkg/db/value.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::db {
namespace {

using std::chrono::microseconds;

// Parses [+-]digits[.digits] and truncates toward zero.
bool ParseDecimalText(std::string_view s, int64_t& out) {
  // On false, out is left untouched. At least one digit must precede the point, so ".5" and "-"
  // fail while "5." passes.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits_begin = i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits in 64 bits, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == digits_begin) return false;
  if (i < s.size() && s[i] == '.') {
    // Fraction digits are checked but not used, which is what truncates toward zero: "-12.9" gives
    // -12.
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i != s.size()) return false;
  // The negative side reaches one further than the positive one, so "-9223372036854775808" is
  // accepted and the same digits without the sign are not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  // Negating while still unsigned avoids signed overflow for a magnitude of 2^63, which has no
  // positive int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

struct ZoneCache {
  Mutex mu;
  std::unordered_map<std::string, const date::time_zone*> zones GUARDED_BY(mu);
};

// The zone of an IANA name, UTC for an unknown one. Lookups are remembered:
// the values of a result set carry the same few names.
const date::time_zone* ZoneNamed(const std::string& name) {
  static ZoneCache& cache = *new ZoneCache();  // never destroyed: read until the exit
  MutexLock lock(&cache.mu);
  if (auto it = cache.zones.find(name); it != cache.zones.end()) return it->second;
  const date::time_zone* tz = nullptr;
  // locate_zone throws for a name it does not know.
  try {
    tz = date::locate_zone(name);
  } catch (const std::exception&) {
    tz = date::locate_zone("UTC");
  }
  // An unknown name is stored too, mapped to UTC, so the failing lookup and its exception happen
  // once per name.
  cache.zones.emplace(name, tz);
  return tz;
}

Error NoColumn(std::string_view column) {
  return Error("no column named " + std::string(column) + " in the result");
}

}  // namespace

DateTime DateTime::Zero() {
  DateTime t;
  t.instant = date::sys_days(date::year(1) / 1 / 1);
  t.zone = "UTC";
  return t;
}

// Compares the instant alone, so the zone name plays no part. A default-constructed DateTime holds
// the 1970 epoch and is not zero.
bool DateTime::IsZero() const { return instant == Zero().instant; }

std::string DateTime::String() const {
  const auto local = ZoneNamed(zone)->to_local(instant);
  // Rounds down rather than toward zero, so the time of day stays non-negative before 1970: one
  // microsecond before the epoch in UTC falls on 1969-12-31 at 23:59:59.999999.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<microseconds> hms(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06}", hms.subseconds().count());
  return out;
}

std::string Describe(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const DateTime& t) const { return "\"" + t.String() + "\""; }
    std::string operator()(const std::string& s) const {
      std::string out = "\"";
      // Read as unsigned so that bytes from 0x80 up do not compare as negative and get escaped;
      // UTF-8 text passes through unchanged.
      for (unsigned char c : s) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              out += fmt::format("\\x{:02x}", c);
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return out + "\"";
    }
  };
  return std::visit(Visitor{}, v);
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// A linear scan in which the first of several equal names wins. The pointer refers into this row's
// own values and must not outlive them.
const Value* Row::Find(std::string_view column) const {
  const auto& cols = *columns_;
  for (size_t i = 0; i < cols.size() && i < values_.size(); ++i) {
    if (cols[i] == column) return &values_[i];
  }
  return nullptr;
}

Result<int64_t> Row::Int(std::string_view column) const {
  const Value* v = Find(column);
  if (v == nullptr) return NoColumn(column);
  const auto bad = [&](std::string_view what) {
    return Error("column " + std::string(column) + ": cannot read " + std::string(what) +
                 " as an integer");
  };
  if (std::holds_alternative<std::monostate>(*v)) return int64_t{0};
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(v)) {
    // The limit is cast to unsigned so that both sides compare as uint64_t; past this check the
    // conversion below keeps the value.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return bad(std::to_string(*u));
    }
    return static_cast<int64_t>(*u);
  }
  if (const auto* d = std::get_if<double>(v)) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) {
      return bad(fmt::format("{}", *d));
    }
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    int64_t out = 0;
    if (!ParseDecimalText(*s, out)) return bad(Describe(*v));
    return out;
  }
  // Only a DateTime can get this far; the other alternatives have returned above.
  return bad("a date-time");
}

Result<std::string> Row::Text(std::string_view column) const {
  const Value* v = Find(column);
  if (v == nullptr) return NoColumn(column);
  if (std::holds_alternative<std::monostate>(*v)) return std::string();
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* t = std::get_if<DateTime>(v)) return t->String();
  // Only numbers are left here. Texts and date-times had to be handled first because Describe
  // would put quotes around them.
  return Describe(*v);
}

Result<DateTime> Row::Time(std::string_view column) const {
  const Value* v = Find(column);
  if (v == nullptr) return NoColumn(column);
  if (std::holds_alternative<std::monostate>(*v)) return DateTime::Zero();
  if (const auto* t = std::get_if<DateTime>(v)) return *t;
  // Texts are not parsed, so even one that looks like a date ends up here.
  return Error("column " + std::string(column) + ": " + Describe(*v) + " is not a date-time");
}

}  // namespace crontab::db
