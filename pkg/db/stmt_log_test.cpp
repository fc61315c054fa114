/*
 * Checks the text FormatStatement builds for one executed statement. The fixture pins the
 * process's time zone before each test and puts it back afterwards, because the stamp at the head
 * of a line follows the local zone. One test compares whole lines without colour over a table of
 * records; the other turns colour on and looks only for fragments.
 */
#include "pkg/db/stmt_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace crontab::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class StatementLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stamp is local time: pin the zone so the expected text is fixed.
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Kept apart from the text so that an unset TZ can be told from an empty one; both leave
    // old_tz_ empty.
    had_tz_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 2024-01-25 08:00:00 in Shanghai.
  std::chrono::system_clock::time_point Stamp() const {
    return std::chrono::system_clock::from_time_t(1706140800);
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(StatementLogTest, Lines) {
  // Declared ahead of the table because a record is given only the address of its arguments, so
  // they have to outlive the cases.
  const std::vector<Value> args = {std::string("2024-01-01 00:00:00"), int64_t{2}};
  const struct {
    const char* name;
    StatementRecord rec;
    const char* want;
  } cases[] = {
      {"plain",
       {"/work/main/internal/models/fish.cpp", 42, "SELECT 1", nullptr, nanoseconds(3215000), 1,
        Error()},
       "2024/01/25 08:00:00 models/fish.cpp:42 [3.215ms] [rows:1] SELECT 1"},
      {"bound values",
       {"fish.cpp", 7, "SELECT ? , ?", &args, nanoseconds(500000), 0, Error()},
       "2024/01/25 08:00:00 fish.cpp:7 [0.500ms] [rows:0] SELECT ? , ? "
       "[args: \"2024-01-01 00:00:00\" 2]"},
      {"at the threshold is not slow",
       {"a/b.cpp", 1, "SELECT 2", nullptr, milliseconds(200), 1, Error()},
       "2024/01/25 08:00:00 a/b.cpp:1 [200.000ms] [rows:1] SELECT 2"},
      {"slow",
       {"a/b.cpp", 1, "SELECT SLEEP(1)", nullptr, milliseconds(1001), 1, Error()},
       "2024/01/25 08:00:00 a/b.cpp:1 SLOW SQL >= 200ms [1001.000ms] [rows:1] SELECT SLEEP(1)"},
      {"failed",
       {"a/b.cpp", 9, "SELECT * FROM nope", nullptr, nanoseconds(1000), 0,
        Error("Error 1146 (42S02): Table 'log.nope' doesn't exist")},
       "2024/01/25 08:00:00 a/b.cpp:9 Error 1146 (42S02): Table 'log.nope' doesn't exist "
       "[0.001ms] [rows:0] SELECT * FROM nope"},
  };
  // The table covers both sides of the slow limit: exactly 200 ms carries no mark, 1001 ms does.
  // Durations print in milliseconds with three decimals, so 3215000 ns gives 3.215ms.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStatement(c.rec, Stamp(), false), c.want) << c.name;
  }
}

TEST_F(StatementLogTest, ColourOnlyMarksParts) {
  StatementRecord rec{"a/b.cpp", 1, "SELECT SLEEP(1)", nullptr, milliseconds(300), 1, Error()};
  const std::string line = FormatStatement(rec, Stamp(), true);
  EXPECT_NE(line.find("\033[31mSLOW SQL >= 200ms\033[0m"), std::string::npos) << line;
  // The statement has to appear unbroken: no escape sequence may fall inside it.
  EXPECT_NE(line.find("SELECT SLEEP(1)"), std::string::npos);
}

}  // namespace
}  // namespace crontab::db
