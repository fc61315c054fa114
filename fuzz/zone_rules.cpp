// Fuzz target for the time-zone readers: any bytes, read as a zone file and
// as a POSIX TZ rule, are refused with an error or give rules whose periods
// hold the instants asked for, follow each other without a hole, carry an
// offset below 26 hours, and read a wall-clock reading back as the earliest
// instant that shows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/ctime/rules.h"

namespace {

using crontab::ctime::Period;
using crontab::ctime::ZoneRules;

void Check(const ZoneRules& z, std::int64_t u) {
  const Period p = z.PeriodAt(u);
  if (p.begin > u || (u >= p.end && p.end != crontab::ctime::kEndOfTime)) std::abort();
  if (p.offset < -26 * 3600 || p.offset > 26 * 3600) std::abort();
  if (p.end != crontab::ctime::kEndOfTime && z.PeriodAt(p.end).begin != p.end) std::abort();
  // The reading of u read back: an instant no later than u that shows it.
  const std::int64_t reading = u + p.offset;
  const std::int64_t back = z.FromLocalSeconds(reading);
  if (back > u || back + z.PeriodAt(back).offset != reading) std::abort();
}

void CheckAll(const ZoneRules& z) {
  for (std::int64_t u : {std::int64_t{-2208988800}, std::int64_t{0}, std::int64_t{1711846800},
                         std::int64_t{1729990800}, std::int64_t{2500000000},
                         std::int64_t{4102444800}, std::int64_t{253402300799}}) {
    Check(z, u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = crontab::ctime::ParseTZif(bytes, "fuzz");
  if (file.ok()) {
    CheckAll(*file);
  } else if (file.error().text().empty()) {
    std::abort();
  }
  auto rule = crontab::ctime::RulesFromPosix(bytes);
  if (rule.ok()) {
    CheckAll(*rule);
  } else if (rule.error().text().empty()) {
    std::abort();
  }
  return 0;
}
