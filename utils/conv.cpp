#include "utils/conv.h"

#include <charconv>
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

}  // namespace crontab::utils
