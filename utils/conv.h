// Conversions between numbers and their decimal texts.
//
// Both functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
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

// Appends the default text form of `v`: its shortest round-trip digits, in
// exponent form (at least two exponent digits) when the decimal exponent is
// below -4 or at least 6, else in plain decimals; NaN, +Inf and -Inf.
//
// Example:
//   2.5 -> "2.5";  1e6 -> "1e+06";  0.00001 -> "1e-05";  123456 -> "123456"
void AppendDouble(double v, std::string& out);

}  // namespace crontab::utils
