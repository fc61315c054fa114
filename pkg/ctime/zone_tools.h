// Tests only: what the system's own zone tools (zdump and date of the C
// library) say about a zone, read at test time, so that the zone code is
// checked against an implementation that is not ours.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/ctime/zone.h"

namespace crontab::ctime::testing {

// The standard output of a shell command.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A change of offset: from `at` (Unix seconds) on, `after` holds instead of
// `before`.
struct Transition {
  std::int64_t at = 0;
  std::int32_t before = 0, after = 0;
};

// zdump's changes of `zone` from the start of `from_year` to the start of
// `to_year` (UTC). zdump prints each change as two lines, the last second
// before it and the first after; a change of name alone is left out.
inline std::vector<Transition> ZdumpTransitions(const std::string& zone, int from_year,
                                                int to_year) {
  const std::string out = RunCommand("zdump -v -c " + std::to_string(from_year) + "," +
                                     std::to_string(to_year) + " '" + zone + "'");
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::pair<std::int64_t, std::int32_t>> lines;  // (UT second, gmtoff)
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "<zone>  Sun Mar 14 06:59:59 2038 UT = Sun Mar 14 01:59:59 2038 EST isdst=0 gmtoff=-18000"
    std::istringstream f(line);
    std::string name, wday, mon, clock, ut;
    int day = 0;
    long long year = 0;
    if (!(f >> name >> wday >> mon >> day >> clock >> year >> ut) || ut != "UT") continue;
    const std::size_t g = line.find("gmtoff=");
    if (g == std::string::npos) continue;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
      if (mon == kMonths[i]) month = i + 1;
    }
    int h = 0, m = 0, s = 0;
    if (month == 0 || std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s) != 3) continue;
    const std::int64_t at = DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
    lines.emplace_back(at, static_cast<std::int32_t>(std::atol(line.c_str() + g + 7)));
  }
  std::vector<Transition> changes;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (lines[i + 1].first != lines[i].first + 1) continue;
    if (lines[i].second == lines[i + 1].second) continue;
    changes.push_back({lines[i + 1].first, lines[i].second, lines[i + 1].second});
  }
  return changes;
}

// What `date` with TZ=`tz` prints for each Unix second in `format`, one
// line each.
inline std::vector<std::string> DateLines(const std::string& tz,
                                          const std::vector<std::int64_t>& instants,
                                          const std::string& format) {
  char path[] = "/tmp/crontab-date-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(path);
    for (std::int64_t u : instants) f << '@' << u << '\n';
  }
  const std::string out = RunCommand("TZ='" + tz + "' date -f " + path + " '+" + format + "' 2>&1");
  ::unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// `date`'s offset ("+0200") as seconds.
inline std::int32_t ParseOffset(const std::string& z) {
  if (z.size() != 5) return 1 << 30;
  const int sign = z[0] == '-' ? -1 : 1;
  return sign * (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60);
}

}  // namespace crontab::ctime::testing
