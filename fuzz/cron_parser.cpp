// Fuzz target for the cron expression parser: any text either parses or is
// refused with an error; a parsed schedule's next firing, in zones with and
// without daylight saving time and from starts next to changes of offset,
// lies strictly after the instant asked for, matches the expression (or is
// a change forward whose skipped readings do), and asking again from just
// before it gives the same firing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pkg/cron/schedule.h"
#include "pkg/ctime/zone.h"

namespace {

using crontab::cron::Schedule;
using crontab::cron::TimePoint;
using crontab::ctime::Zone;

void Check(const Schedule& s, const Zone& zone, std::int64_t from) {
  using namespace std::chrono;
  const std::optional<TimePoint> next = s.Next(TimePoint(seconds(from)), zone);
  if (!next) return;  // never, or past what a time point holds
  const std::int64_t u = duration_cast<seconds>(next->time_since_epoch()).count();
  if (u <= from) std::abort();
  bool matches = s.Matches(zone.ToCivil(u, 0));
  const crontab::ctime::Period p = zone.PeriodAt(u);
  if (!matches && p.begin == u) {
    const std::int32_t before = zone.OffsetAt(u - 1);
    for (std::int64_t r = u + before; r < u + p.offset && !matches; r += 60) {
      matches = s.Matches(Zone::UTC().ToCivil(r, 0));
    }
  }
  if (!matches) std::abort();
  if (s.Next(*next - seconds(1), zone) != next) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto s = crontab::cron::Parse(expr);
  if (!s.ok()) {
    if (s.error().text().empty()) std::abort();
    return 0;
  }
  static const Zone kZones[] = {Zone::UTC(), *Zone::Load("America/New_York"),
                                *Zone::Load("Europe/Berlin")};
  // A leap day just before midnight; minutes before New York's and Berlin's
  // autumn changes of 2024; New York's spring change of 2049.
  for (std::int64_t from : {1709251170LL, 1730609970LL, 1729987170LL, 2499317970LL}) {
    for (const Zone& zone : kZones) Check(*s, zone, from);
  }
  return 0;
}
