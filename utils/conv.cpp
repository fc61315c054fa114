#include "utils/conv.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace crontab::utils {

std::int64_t Atoi(std::string_view s, std::int64_t d) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty()) return d;
  for (char c : body) {
    if (c < '0' || c > '9') return d;
  }
  // from_chars takes a '-' but not a '+'; the rest is digits only.
  std::string_view digits = s.front() == '+' ? body : s;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return d;
  return v;
}

std::string Itoa(std::int64_t i) { return std::to_string(i); }

namespace detail {

namespace {
constexpr Digits4 MakeDigits4() {
  Digits4 t{};
  for (int i = 0; i < 10000; ++i) {
    t.d[i][0] = static_cast<char>('0' + i / 1000);
    t.d[i][1] = static_cast<char>('0' + i / 100 % 10);
    t.d[i][2] = static_cast<char>('0' + i / 10 % 10);
    t.d[i][3] = static_cast<char>('0' + i % 10);
  }
  return t;
}
}  // namespace

constinit const Digits4 kDigits4 = MakeDigits4();

}  // namespace detail

void AppendDouble(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits, in exponent form when the decimal exponent is
  // below -4 or at least 6 (1e+06, 1.5e-05), else in plain decimals.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  int exp = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci.substr(0, e + 2));  // mantissa, 'e' and sign
    std::string_view digits = sci.substr(e + 2);
    if (digits.size() < 2) out += '0';
    out.append(digits);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

}  // namespace crontab::utils
