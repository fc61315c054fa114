// Pieces of the payment ranking report, exposed for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/models/fish_rank.h"

namespace crontab::api {

// The report's CSV: the header line, then one "user,amount" line for each row
// whose amount is strictly above `threshold`, in the rows' order; CR LF line
// ends, UTF-8 without byte-order mark, fields never quoted.
std::string RankingCSV(const std::vector<models::FishR>& rows, int64_t threshold);

}  // namespace crontab::api
