// A firing: one scheduled time of one job, the unit that claims, the ledger
// and the jobs themselves are keyed by.
//
// A firing's stamp is its local date and time to the minute, "YYYYMMDDHHMM":
// it names the firing in Redis keys and in the ledger, and two stamps
// compare as their times do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::runs {

using TimePoint = std::chrono::system_clock::time_point;

// The local "YYYYMMDDHHMM" of `at` (seconds are dropped).
std::string Stamp(TimePoint at);

// The time of a stamp; anything but twelve digits naming a real local minute
// is an error.
Result<TimePoint> ParseStamp(std::string_view stamp);

}  // namespace crontab::runs
