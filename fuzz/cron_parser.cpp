// Fuzz target for the cron expression parser: any text either parses or is
// refused with an error; a parsed schedule's next firing lies strictly after
// the instant asked for, on a whole minute, and asking again from just
// before it gives the same minute.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto s = crontab::cron::Parse(expr);
  if (!s.ok()) {
    if (s.error().text().empty()) std::abort();
    return 0;
  }
  // 2024-02-29 23:59:30 UTC, a leap day just before midnight.
  const crontab::cron::TimePoint from{seconds(1709251170)};
  const crontab::cron::TimePoint next = s->Next(from);
  if (next == crontab::cron::TimePoint{}) return 0;  // nothing within the horizon
  if (next <= from) std::abort();
  if (duration_cast<seconds>(next.time_since_epoch()).count() % 60 != 0) std::abort();
  if (s->Next(next - seconds(1)) != next) std::abort();
  return 0;
}
