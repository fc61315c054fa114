// Test support: runs Debian's `promtool check metrics` over a page of the
// text exposition format. Linked only by tests.
#pragma once

#include <string>

namespace crontab::testing {

inline constexpr char kPromtool[] = "/usr/bin/promtool";
inline constexpr char kPrometheus[] = "/usr/bin/prometheus";

struct PromtoolResult {
  bool ran = false;    // false: promtool could not be run (output says why)
  int status = -1;     // its exit status
  std::string output;  // standard output and error together
};

// Feeds `page` to `promtool check metrics` on its standard input.
PromtoolResult CheckWithPromtool(const std::string& page);

}  // namespace crontab::testing
