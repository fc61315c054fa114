// Conversions between numbers and their decimal texts.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace crontab::utils {

// The decimal integer `s`: an optional '+' or '-' followed by at least one
// digit and nothing else (no blanks, base prefixes or separators), within the
// range of int64. Anything else gives `d` (0 when not given). Never fails.
//
// Example:
//   Atoi("05") == 5;  Atoi("12a") == 0;  Atoi(" 7", -1) == -1;
std::int64_t Atoi(std::string_view s, std::int64_t d = 0);

// The decimal text of `i`, with a '-' for negative values and no sign else.
std::string Itoa(std::int64_t i);

// Room that WriteInt needs at its output.
inline constexpr std::size_t kWriteIntRoom = 24;

// Writes the text Itoa(i) would return at `out` and returns its end. For
// writers of many numbers (a large CSV): inline, no allocation, and four
// digits at a time. `out` must have kWriteIntRoom bytes of room: the text
// takes at most 20, and up to 8 bytes past its end may be overwritten.
//
// Example:
//   char buf[kWriteIntRoom];
//   std::string_view text(buf, WriteInt(buf, -1205) - buf);  // "-1205"
inline char* WriteInt(char* out, std::int64_t i);

namespace detail {

// The four digits of every number below 10,000: "0000" to "9999".
struct Digits4 {
  char d[10000][4];
};
extern const Digits4 kDigits4;

// Exactly eight digits of v < 10^8, leading zeros included.
inline void Write8(char* out, std::uint32_t v) {
  std::memcpy(out, kDigits4.d[v / 10000], 4);
  std::memcpy(out + 4, kDigits4.d[v % 10000], 4);
}

// The digits of v < 10^8 without leading zeros (one digit for 0); writes
// eight bytes.
inline char* WriteUpTo8(char* out, std::uint32_t v) {
  static_assert(std::endian::native == std::endian::little);
  char eight[8];
  Write8(eight, v);
  const int n = 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000) + (v >= 100000) +
                (v >= 1000000) + (v >= 10000000);
  // The last n digits, moved to the front of a little-endian word.
  std::uint64_t word;
  std::memcpy(&word, eight, 8);
  word >>= 8 * (8 - n);
  std::memcpy(out, &word, 8);
  return out + n;
}

}  // namespace detail

inline char* WriteInt(char* out, std::int64_t i) {
  std::uint64_t v = static_cast<std::uint64_t>(i);
  if (i < 0) {
    *out++ = '-';
    v = 0 - v;
  }
  constexpr std::uint64_t k8 = 100000000;
  if (v < k8) return detail::WriteUpTo8(out, static_cast<std::uint32_t>(v));
  if (v < k8 * k8) {
    out = detail::WriteUpTo8(out, static_cast<std::uint32_t>(v / k8));
    detail::Write8(out, static_cast<std::uint32_t>(v % k8));
    return out + 8;
  }
  out = detail::WriteUpTo8(out, static_cast<std::uint32_t>(v / (k8 * k8)));  // at most 1844
  v %= k8 * k8;
  detail::Write8(out, static_cast<std::uint32_t>(v / k8));
  detail::Write8(out + 8, static_cast<std::uint32_t>(v % k8));
  return out + 16;
}

// Appends the default text form of `v`: its shortest round-trip digits, in
// exponent form (at least two exponent digits) when the decimal exponent is
// below -4 or at least 6, else in plain decimals; NaN, +Inf and -Inf.
//
// Example:
//   2.5 -> "2.5";  1e6 -> "1e+06";  0.00001 -> "1e-05";  123456 -> "123456"
void AppendDouble(double v, std::string& out);

}  // namespace crontab::utils
