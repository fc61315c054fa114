/*
 * Checks the month helpers and Now() while the process clock is swapped for a fixed one. In the
 * two calendar tests each case runs twice: once with the time passed in, and once through the
 * overload without arguments while a ScopedClock holds the same instant, so both ways must agree.
 * The fixture pins the local zone because inputs and expected texts are both read in it.
 */
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/ctime/ctime.h"

namespace crontab::ctime {
namespace {

Time At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, Zone::Local());
}

class ClockTest : public ::testing::Test {
 protected:
  ScopedLocalZone local_{"Asia/Shanghai"};
};

// Now() reads the process's clock, in the local zone.
TEST_F(ClockTest, NowReadsTheProcessClock) {
  const Time real_before = Now();
  EXPECT_TRUE(real_before.Location().IsLocal());
  {
    auto manual = std::make_shared<clock::ManualClock>(At(2024, 1, 25, 8).ToSys());
    clock::ScopedClock scope(manual);
    EXPECT_EQ(Now().String(), "2024-01-25 08:00:00");
    EXPECT_TRUE(Now().Location().IsLocal());
    manual->Advance(std::chrono::seconds(1));
    EXPECT_EQ(Now().String(), "2024-01-25 08:00:01");
  }
  // The scope has ended, so Now() must be back on the clock that gave real_before; the manual
  // clock stood at 08:00:01 on 25 January 2024.
  EXPECT_FALSE(Now().Before(real_before));
  EXPECT_TRUE(Now().After(At(2024, 1, 25, 8)));
}

TEST_F(ClockTest, PreviousMonth) {
  const struct {
    Time now;
    const char* want;
  } cases[] = {
      {At(2024, 2, 1, 0, 0, 0), "2024-01-01 00:00:00"},
      {At(2024, 1, 1, 8, 0, 0), "2023-12-01 08:00:00"},  // across the year
      {At(2024, 3, 27, 16, 50, 0), "2024-02-27 16:50:00"},
      {At(2024, 3, 31, 10, 20, 30), "2024-03-02 10:20:30"},  // 31 Feb, leap year
      {At(2023, 3, 31, 10, 20, 30), "2023-03-03 10:20:30"},
      {At(2024, 5, 31, 23, 59, 59), "2024-05-01 23:59:59"},  // 31 April
      {At(2024, 3, 29), "2024-02-29 00:00:00"},
      {At(2023, 3, 29), "2023-03-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.String());
    EXPECT_EQ(PreviousMonth(c.now).String(), c.want);
    clock::ScopedClock scope(c.now.ToSys());
    EXPECT_EQ(PreviousMonth().String(), c.want);
  }
}

TEST_F(ClockTest, LastDayOfPreviousMonth) {
  const struct {
    Time now;
    const char* want;
  } cases[] = {
      {At(2024, 3, 1, 8), "2024-02-29"},
      {At(2023, 3, 1, 8), "2023-02-28"},
      {At(2024, 1, 20, 8), "2023-12-31"},
      {At(2024, 5, 31, 23, 59, 59), "2024-04-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.String());
    // Only the date is compared, since the helper keeps the time of day: 2024-05-31 23:59:59 less
    // 31 days is 2024-04-30 23:59:59.
    EXPECT_EQ(LastDayOfPreviousMonth(c.now).GetDate(), c.want);
    clock::ScopedClock scope(c.now.ToSys());
    EXPECT_EQ(LastDayOfPreviousMonth().GetDate(), c.want);
  }
}

}  // namespace
}  // namespace crontab::ctime
