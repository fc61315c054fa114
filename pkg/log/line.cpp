/*
 * Builds one log record as a single line of JSON, appending to a string the caller owns and never
 * clearing it. EncodeLine writes the members in a fixed order, taking the stamp from TimeEncoder
 * and passing the shortened path and the message through AppendJSONString. The date and time down
 * to the second are formatted once and reused by the same thread until the second changes, so no
 * lock is needed.
 */
#include "pkg/log/line.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace crontab::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not
// one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t ValidUTF8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // The second byte carries the special limits: after E0 a value below A0 would be an overlong
    // form, and after ED one above 9F would be a surrogate. F0 and F4 below are narrowed likewise,
    // for overlong forms and for the U+10FFFF ceiling.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
  // bounds.
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Expects v in 0 to 99; anything else would give characters that are not digits.
void AppendTwoDigits(int v, char* p) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The "YYYY-MM-DD HH:MM:SS" part of a second, cached per thread because
// converting to local time is far slower than everything else in a line.
struct SecondCache {
  // A second that no nanosecond count can yield, so a thread's first call always formats.
  std::int64_t sec = INT64_MIN;
  char text[32] = {};
  std::size_t size = 0;
};

void FormatSecond(std::int64_t sec, SecondCache& c) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char* p = c.text;
  int year = tm.tm_year + 1900;
  // The two-digit helper covers only four-digit years; others are written at their natural length.
  if (year < 0 || year > 9999) {
    auto res = std::to_chars(p, p + 12, year);
    p = res.ptr;
  } else {
    AppendTwoDigits(year / 100, p);
    AppendTwoDigits(year % 100, p + 2);
    p += 4;
  }
  *p++ = '-';
  AppendTwoDigits(tm.tm_mon + 1, p);
  p += 2;
  *p++ = '-';
  AppendTwoDigits(tm.tm_mday, p);
  p += 2;
  *p++ = ' ';
  AppendTwoDigits(tm.tm_hour, p);
  p += 2;
  *p++ = ':';
  AppendTwoDigits(tm.tm_min, p);
  p += 2;
  *p++ = ':';
  AppendTwoDigits(tm.tm_sec, p);
  p += 2;
  c.size = static_cast<std::size_t>(p - c.text);
  c.sec = sec;
}

}  // namespace

void AppendJSONString(std::string_view s, std::string& out) {
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const std::size_t n = ValidUTF8Length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    // Flushes the run of unchanged bytes before the escape. For "a\nb" this copies "a", the switch
    // adds the escape, and "b" is copied after the loop.
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          // Only a byte that starts no valid sequence gets here. Advancing by one byte lets the
          // scan pick up again at the next valid character.
          out += "\\ufffd";
        }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string_view TrimmedPath(std::string_view path) {
  const auto last = path.rfind('/');
  // With the only slash in front, last - 1 would wrap round and search the whole path, turning
  // "/fish.cpp" into "fish.cpp".
  if (last == std::string_view::npos || last == 0) return path;
  const auto prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

void TimeEncoder(std::chrono::system_clock::time_point t, std::string& out) {
  using std::chrono::nanoseconds;
  const std::int64_t ns =
      std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with a fraction of 999999999, printed as 23:59:59.9999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  thread_local SecondCache cache;
  if (cache.sec != sec) FormatSecond(sec, cache);
  out.append(cache.text, cache.size);
  // Lies in 0 to 9999, which fills the four digits: 42000000 ns gives 420 and prints as .0420.
  const auto tenth_ms = static_cast<int>(frac / 100'000);  // cut, not rounded
  char f[5] = {'.'};
  AppendTwoDigits(tenth_ms / 100, f + 1);
  AppendTwoDigits(tenth_ms % 100, f + 3);
  out.append(f, sizeof f);
}

void EncodeLine(Level level, std::chrono::system_clock::time_point t, SourceLoc loc,
                std::string_view msg, std::string& out) {
  out += "{\"lv\":\"";
  // Added without escaping because LevelName returns only fixed lowercase words.
  out += LevelName(level);
  out += "\",\"ts\":\"";
  TimeEncoder(t, out);
  out += "\",\"caller\":\"";
  AppendJSONString(TrimmedPath(loc.file ? loc.file : ""), out);
  out += ':';
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, loc.line);
  out.append(buf, res.ptr);
  out += "\",\"msg\":\"";
  AppendJSONString(msg, out);
  // The one raw line feed of the record; those inside the message were escaped, so a record never
  // spans two lines.
  out += "\"}\n";
}

}  // namespace crontab::log
