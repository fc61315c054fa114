// Small text comparisons. Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace crontab::utils {

// True when `a` and `b` are equal with ASCII letters compared without regard
// to case; every other byte (UTF-8 included) must match exactly.
//
// Example:
//   EqualFold("AccessKeySecret", "accesskeysecret") == true
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace crontab::utils
