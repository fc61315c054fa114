// The statement log: one line on standard output for every statement an
// engine runs, in this layout:
//
//   2024/01/25 08:00:00 models/fish.cpp:42 [3.215ms] [rows:2] SELECT ... [args: 2 "x"]
//   2024/01/25 08:00:01 models/fish.cpp:42 SLOW SQL >= 200ms [251.002ms] [rows:1] SELECT SLEEP(0.25)
//   2024/01/25 08:00:02 api/gift.cpp:88 Error 1146 (42S02): Table ... [0.412ms] [rows:0] INSERT ...
//
// local time (of the process's clock, pkg/clock), the calling file (last directory and name) and line, the
// duration in milliseconds, the rows returned or changed, the statement text
// and its bound values (as Describe shows them). Statements that take longer
// than 200 ms are marked slow; failed ones carry their error. On a terminal
// the marks are coloured. Connection settings (and so passwords) never reach
// this log.
//
// Thread-safe: each line is written with one call, under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/value.h"
#include "utils/error.h"

namespace crontab::db {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

struct StatementRecord {
  const char* file = "";
  int line = 0;
  std::string_view sql;
  const std::vector<Value>* args = nullptr;
  std::chrono::nanoseconds elapsed{0};
  int64_t rows = 0;
  Error err;
};

// The line for `r` (without the line feed), stamped with `now`.
std::string FormatStatement(const StatementRecord& r, std::chrono::system_clock::time_point now,
                            bool color);

// Writes the line for `r` to standard output.
void LogStatement(const StatementRecord& r);

}  // namespace crontab::db
