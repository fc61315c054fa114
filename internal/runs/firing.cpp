#include "internal/runs/firing.h"

#include "pkg/ctime/ctime.h"

namespace crontab::runs {

std::string Stamp(TimePoint at) { return ctime::Time::FromSys(at).Format("%Y%m%d%H%M"); }

Result<TimePoint> ParseStamp(std::string_view stamp) {
  const Error bad("not a firing stamp (YYYYMMDDHHMM)");
  if (stamp.size() != 12) return bad;
  for (char c : stamp) {
    if (c < '0' || c > '9') return bad;
  }
  auto num = [&](size_t pos, size_t len) {
    int64_t n = 0;
    for (size_t i = pos; i < pos + len; ++i) n = n * 10 + (stamp[i] - '0');
    return n;
  };
  const ctime::Time t = ctime::Time::Date(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), 0,
                                          0, ctime::Zone::Local());
  // Out-of-range fields are carried by Date, and the system clock's range
  // is narrower than the calendar's: such a stamp names no minute.
  if (t.Format("%Y%m%d%H%M") != stamp || Stamp(t.ToSys()) != stamp) return bad;
  return t.ToSys();
}

}  // namespace crontab::runs
