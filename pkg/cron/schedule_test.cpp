#include "pkg/cron/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/cron/test_time.h"
#include "pkg/ctime/zone.h"

namespace crontab::cron {
namespace {

class ScheduleTest : public ::testing::Test {
 protected:
  ctime::ScopedLocalZone zone_{"Asia/Shanghai"};
};

TimePoint local(int y, int mo, int d, int h, int mi) { return LocalTime(y, mo, d, h, mi); }

std::string show(TimePoint t) { return ShowLocal(t); }

TEST_F(ScheduleTest, NextFiring) {
  const struct {
    const char* expr;
    TimePoint from;
    const char* want;
  } cases[] = {
      {"0 8 * * *", local(2026, 12, 15, 7, 59), "2026-12-15 08:00 Tue"},
      {"0 8 * * *", local(2026, 12, 15, 8, 0), "2026-12-16 08:00 Wed"},
      {"0 8 1 * *", local(2026, 12, 15, 8, 0), "2027-01-01 08:00 Fri"},
      {"0 0 1 * *", local(2026, 12, 31, 23, 59), "2027-01-01 00:00 Fri"},
      {"50 16 27 * *", local(2027, 1, 27, 16, 50), "2027-02-27 16:50 Sat"},
      {"50 16 27 * *", local(2027, 2, 1, 0, 0), "2027-02-27 16:50 Sat"},
      {"*/15 * * * *", local(2026, 12, 15, 10, 7), "2026-12-15 10:15 Tue"},
      {"5/20 * * * *", local(2026, 12, 15, 10, 46), "2026-12-15 11:05 Tue"},
      {"0 9-17/4 * * *", local(2026, 12, 15, 13, 1), "2026-12-15 17:00 Tue"},
      {"0 0 * FEB,mar *", local(2026, 12, 15, 0, 0), "2027-02-01 00:00 Mon"},
      {"0 0 * * sat,SUN", local(2026, 12, 15, 0, 0), "2026-12-19 00:00 Sat"},
      {"0 0 * * 7", local(2026, 12, 15, 0, 0), "2026-12-20 00:00 Sun"},
      // Both day fields restricted: either one matches.
      {"0 0 13 * 5", local(2026, 12, 15, 0, 0), "2026-12-18 00:00 Fri"},
      // Day missing in most months.
      {"0 0 31 * *", local(2027, 1, 31, 12, 0), "2027-03-31 00:00 Wed"},
      {"0 0 29 2 *", local(2026, 12, 15, 0, 0), "2028-02-29 00:00 Tue"},
      {"0 0 30 2 *", local(2026, 12, 15, 0, 0), "never"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << c.expr << ": " << s.error().text();
    EXPECT_EQ(show(s->Next(c.from)), c.want) << c.expr << " from " << show(c.from);
  }
}

// Readings that a change of offset skips never fire, and the walk never
// moves back across the change.
TEST_F(ScheduleTest, NextFiringAcrossDaylightSavingChanges) {
  ctime::ScopedLocalZone new_york("America/New_York");
  const struct {
    const char* expr;
    TimePoint from;
    const char* want;
  } cases[] = {
      // 2027-03-14: 02:00-02:59 does not exist.
      {"30 2 * * *", local(2027, 3, 14, 0, 0), "2027-03-15 02:30 Mon"},
      {"0 3 * * *", local(2027, 3, 14, 0, 0), "2027-03-14 03:00 Sun"},
      {"* * * * *", local(2027, 3, 14, 1, 59), "2027-03-14 03:00 Sun"},
      // 2027-11-07: 01:00-01:59 comes twice; it fires in the first pass only.
      {"30 1 * * *", local(2027, 11, 7, 1, 0), "2027-11-07 01:30 Sun"},
      {"30 1 * * *", local(2027, 11, 7, 1, 45), "2027-11-08 01:30 Mon"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << c.expr;
    EXPECT_EQ(show(s->Next(c.from)), c.want) << c.expr << " from " << show(c.from);
  }
}

TEST_F(ScheduleTest, SecondsOfTheStartDoNotMatter) {
  auto s = Parse("0 8 * * *");
  ASSERT_TRUE(s.ok());
  TimePoint t =
      local(2026, 12, 15, 7, 59) + std::chrono::seconds(59) + std::chrono::milliseconds(999);
  EXPECT_EQ(show(s->Next(t)), "2026-12-15 08:00 Tue");
}

TEST_F(ScheduleTest, BadExpressionsAreRefusedWithAMessage) {
  const struct {
    const char* expr;
    const char* want;  // a piece of the message
  } cases[] = {
      {"61 * * * *", "minute: 61 is above the maximum 59"},
      {"* * *", "expected exactly 5 fields"},
      {"0 8 1 13 *", "month: 13 is above the maximum 12"},
      {"", "expected exactly 5 fields"},
      {"* * * * * *", "expected exactly 5 fields"},
      {"0 24 * * *", "hour: 24 is above the maximum 23"},
      {"0 0 0 * *", "day of month: 0 is below the minimum 1"},
      {"0 0 * * 8", "day of week: 8 is above the maximum 7"},
      {"x * * * *", "minute: \"x\" is not a number"},
      {"*/0 * * * *", "minute: bad step"},
      {"5-1 * * * *", "minute: range start 5 is beyond its end 1"},
      {"1,,2 * * * *", "minute: empty list element"},
      {"0 0 * JANUARY *", "month: \"JANUARY\" is not a number"},
      {"-5 * * * *", "minute"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_FALSE(s.ok()) << c.expr;
    EXPECT_NE(s.error().text().find(c.want), std::string::npos)
        << c.expr << " gave: " << s.error().text();
  }
}

}  // namespace
}  // namespace crontab::cron
