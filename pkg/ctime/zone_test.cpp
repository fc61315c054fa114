#include "pkg/ctime/zone.h"

#include <gtest/gtest.h>

namespace crontab::ctime {
namespace {

TEST(ZoneTest, ZoneFromTZ) {
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"", "UTC"},
      {"UTC", "UTC"},
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Shanghai", "Asia/Shanghai"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"No/SuchZone", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(ZoneFromTZ(c.tz).Name(), c.want);
  }
}

TEST(ZoneTest, Load) {
  Result<Zone> shanghai = Zone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai.ok());
  EXPECT_EQ(shanghai->OffsetAt(1706142600), 8 * 3600);
  // Before the first recorded change the database gives local mean time.
  EXPECT_EQ(shanghai->OffsetAt(-62135596800), 8 * 3600 + 5 * 60 + 43);

  Result<Zone> bad = Zone::Load("No/SuchZone");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unknown time zone No/SuchZone");

  Result<Zone> utc = Zone::Load("");
  ASSERT_TRUE(utc.ok());
  EXPECT_TRUE(*utc == Zone::UTC());
  EXPECT_EQ(Zone::Local().Name(), "Local");
}

TEST(ZoneTest, ScopedLocalZoneRestores) {
  ScopedLocalZone outer("Asia/Shanghai");
  EXPECT_EQ(Zone::Local().OffsetAt(0), 8 * 3600);
  {
    ScopedLocalZone inner("America/New_York");
    EXPECT_EQ(Zone::Local().OffsetAt(0), -5 * 3600);
  }
  EXPECT_EQ(Zone::Local().OffsetAt(0), 8 * 3600);
}

TEST(ZoneTest, CivilDays) {
  const struct {
    std::int64_t y;
    int m, d;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1}, {2000, 3, 1, 11017},
      {2024, 2, 29, 19782}, {1, 1, 1, -719162}, {2100, 3, 1, 47541},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    std::int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Consecutive days walk the calendar one day at a time.
  std::int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(-719162, y, m, d);
  for (std::int64_t days = -719162; days < 80000; ++days) {
    std::int64_t ny = 0;
    int nm = 0, nd = 0;
    CivilFromDays(days + 1, ny, nm, nd);
    const bool next_day = ny == y && nm == m && nd == d + 1;
    const bool next_month = ny == y && nm == m + 1 && nd == 1 && d == DaysInMonth(y, m);
    const bool next_year = ny == y + 1 && nm == 1 && nd == 1 && m == 12 && d == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << days;
    ASSERT_EQ(DaysFromCivil(ny, nm, nd), days + 1);
    y = ny, m = nm, d = nd;
  }
}

TEST(ZoneTest, LeapYears) {
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
}

}  // namespace
}  // namespace crontab::ctime
