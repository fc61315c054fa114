#include "pkg/cron/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/cron/test_time.h"
#include "pkg/ctime/zone.h"
#include "pkg/ctime/zone_tools.h"

namespace crontab::cron {
namespace {

class ScheduleTest : public ::testing::Test {
 protected:
  ctime::ScopedLocalZone zone_{"Asia/Shanghai"};
};

TimePoint local(int y, int mo, int d, int h, int mi) { return LocalTime(y, mo, d, h, mi); }

std::string show(std::optional<TimePoint> t) { return ShowLocal(t); }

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

// The Unix second of a UTC date and time.
std::int64_t utc(int y, int mo, int d, int h, int mi) {
  return ctime::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

TimePoint at(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

std::int64_t unixOf(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// `t` in `zone` as "MM-DD hh:mm +hhmm".
std::string showIn(const ctime::Zone& zone, std::optional<TimePoint> t) {
  if (!t) return "never";
  const ctime::Civil c = zone.ToCivil(unixOf(*t), 0);
  const int off = c.offset < 0 ? -c.offset : c.offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d %c%02d%02d", c.month, c.day, c.hour, c.minute,
                c.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return buf;
}

ctime::Zone mustLoad(const char* name) {
  auto z = ctime::Zone::Load(name);
  if (!z.ok()) throw std::invalid_argument(z.error().text());
  return *z;
}

// The autumn and spring changes of Berlin (east of UTC) and New York (west),
// firing after firing: a repeated reading fires once, at its earlier instant,
// unless the entry runs every hour; skipped readings fire at the change.
TEST_F(ScheduleTest, FiringsAcrossChangesOfOffset) {
  const struct {
    const char* zone;
    const char* expr;
    std::int64_t from;  // Unix seconds
    std::vector<std::string> want;
  } cases[] = {
      // Berlin, 2024-10-27: 03:00 CEST goes back to 02:00 CET (01:00 UTC).
      {"Europe/Berlin",
       "* * * * *",
       utc(2024, 10, 27, 0, 58),
       {"10-27 02:59 +0200", "10-27 02:00 +0100", "10-27 02:01 +0100"}},
      {"Europe/Berlin",
       "30 2 * * *",
       utc(2024, 10, 27, 0, 0),
       {"10-27 02:30 +0200", "10-28 02:30 +0100"}},
      {"Europe/Berlin", "30 2 * * *", utc(2024, 10, 27, 1, 10), {"10-28 02:30 +0100"}},
      {"Europe/Berlin",
       "0 * * * *",
       utc(2024, 10, 26, 23, 30),
       {"10-27 02:00 +0200", "10-27 02:00 +0100", "10-27 03:00 +0100"}},
      // Berlin, 2024-03-31: 02:00 CET jumps to 03:00 CEST (01:00 UTC).
      {"Europe/Berlin",
       "* * * * *",
       utc(2024, 3, 31, 0, 58),
       {"03-31 01:59 +0100", "03-31 03:00 +0200", "03-31 03:01 +0200"}},
      {"Europe/Berlin",
       "30 2 * * *",
       utc(2024, 3, 30, 12, 0),
       {"03-31 03:00 +0200", "04-01 02:30 +0200"}},
      {"Europe/Berlin",
       "0 * * * *",
       utc(2024, 3, 31, 0, 30),
       {"03-31 03:00 +0200", "03-31 04:00 +0200"}},
      // New York, 2024-11-03: 02:00 EDT goes back to 01:00 EST (06:00 UTC).
      {"America/New_York",
       "* * * * *",
       utc(2024, 11, 3, 5, 58),
       {"11-03 01:59 -0400", "11-03 01:00 -0500", "11-03 01:01 -0500"}},
      {"America/New_York",
       "30 2 * * *",
       utc(2024, 11, 3, 4, 0),
       {"11-03 02:30 -0500", "11-04 02:30 -0500"}},
      {"America/New_York",
       "30 1 * * *",
       utc(2024, 11, 3, 4, 0),
       {"11-03 01:30 -0400", "11-04 01:30 -0500"}},
      {"America/New_York",
       "0 * * * *",
       utc(2024, 11, 3, 4, 30),
       {"11-03 01:00 -0400", "11-03 01:00 -0500", "11-03 02:00 -0500"}},
      // New York, 2024-03-10: 02:00 EST jumps to 03:00 EDT (07:00 UTC).
      {"America/New_York",
       "* * * * *",
       utc(2024, 3, 10, 6, 58),
       {"03-10 01:59 -0500", "03-10 03:00 -0400", "03-10 03:01 -0400"}},
      {"America/New_York",
       "30 2 * * *",
       utc(2024, 3, 10, 5, 0),
       {"03-10 03:00 -0400", "03-11 02:30 -0400"}},
      {"America/New_York",
       "0 3 * * *",
       utc(2024, 3, 10, 5, 0),
       {"03-10 03:00 -0400", "03-11 03:00 -0400"}},
      {"America/New_York",
       "0 * * * *",
       utc(2024, 3, 10, 5, 30),
       {"03-10 01:00 -0500", "03-10 03:00 -0400", "03-10 04:00 -0400"}},
      // The same after 2038, from the zone files' rule for later years.
      {"America/New_York",
       "30 2 * * *",
       utc(2049, 3, 14, 5, 0),
       {"03-14 03:00 -0400", "03-15 02:30 -0400"}},
      {"Europe/Berlin",
       "0 * * * *",
       utc(2049, 10, 30, 23, 30),
       {"10-31 02:00 +0200", "10-31 02:00 +0100", "10-31 03:00 +0100"}},
      // Sydney, 2024-04-07: 03:00 AEDT goes back to 02:00 AEST.
      {"Australia/Sydney",
       "30 2 * * *",
       utc(2024, 4, 6, 14, 0),
       {"04-07 02:30 +1100", "04-08 02:30 +1000"}},
      // Lord Howe Island, 2024-04-07: 02:00 +11 goes back to 01:30 +1030.
      {"Australia/Lord_Howe",
       "*/20 * * * *",
       utc(2024, 4, 6, 14, 30),
       {"04-07 01:40 +1100", "04-07 01:40 +1030", "04-07 02:00 +1030"}},
      {"Australia/Lord_Howe",
       "45 1 * * *",
       utc(2024, 4, 6, 14, 30),
       {"04-07 01:45 +1100", "04-08 01:45 +1030"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " \"" + c.expr + "\"");
    const ctime::Zone zone = mustLoad(c.zone);
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok());
    std::vector<std::string> got;
    std::optional<TimePoint> t = at(c.from);
    for (std::size_t i = 0; i < c.want.size() && t; ++i) {
      t = s->Next(*t, zone);
      got.push_back(showIn(zone, t));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Daily midnight in the summers of 2038-2100: the daylight saving time that
// the zone files' rule gives (zdump's offsets), not standard time all year.
TEST_F(ScheduleTest, MidnightInTheSummersAfter2038) {
  const struct {
    const char* zone;
    int month;  // a month of summer time
  } zones[] = {{"America/New_York", 7}, {"Europe/Berlin", 7}, {"Australia/Sydney", 1}};
  auto s = Parse("0 0 * * *");
  ASSERT_TRUE(s.ok());
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    const ctime::Zone zone = mustLoad(z.zone);
    const auto changes = ctime::testing::ZdumpTransitions(z.zone, 2038, 2101);
    ASSERT_GT(changes.size(), 100u);
    auto offsetAt = [&](std::int64_t u) {
      std::int32_t off = changes.front().before;
      for (const auto& c : changes) {
        if (c.at <= u) off = c.after;
      }
      return off;
    };
    for (int year = 2038; year <= 2100; year += 3) {
      SCOPED_TRACE(year);
      const std::int64_t day = ctime::DaysFromCivil(year, z.month, 10) * 86400;
      const std::int64_t noon = day + 12 * 3600 - offsetAt(day);
      const std::int64_t want = day + 86400 - offsetAt(day + 86400);
      // Summer time indeed: the larger of the zone's two offsets.
      EXPECT_EQ(offsetAt(day), std::max(changes.front().before, changes.front().after));
      EXPECT_EQ(s->Next(at(noon), zone), at(want));
    }
  }
}

// The search reaches as far as firings go, and "no firing" is no instant.
TEST_F(ScheduleTest, FarFiringsAndNone) {
  const ctime::Zone utcZone = ctime::Zone::UTC();
  const struct {
    const char* expr;
    std::int64_t from;
    std::optional<std::int64_t> want;
  } cases[] = {
      // 2100 is no leap year: eight years to the next 29 February.
      {"0 0 29 2 *", utc(2096, 3, 1, 0, 0), utc(2104, 2, 29, 0, 0)},
      {"0 0 29 2 *", utc(2100, 1, 1, 0, 0), utc(2104, 2, 29, 0, 0)},
      // A Monday 29 February or any Monday of February (either day field).
      {"0 0 29 2 1", utc(2024, 3, 1, 0, 0), utc(2025, 2, 3, 0, 0)},
      // A firing at the Unix epoch is a firing.
      {"0 0 1 1 *", utc(1969, 12, 31, 23, 59), 0},
      {"0 0 30 2 *", utc(2024, 1, 1, 0, 0), std::nullopt},
      {"0 0 31 4,6,9,11 *", utc(2024, 1, 1, 0, 0), std::nullopt},
      {"0 0 30,31 feb *", utc(2024, 1, 1, 0, 0), std::nullopt},
      // The next would be in 2264, past what a time point holds.
      {"0 0 29 2 *", utc(2261, 3, 1, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + std::to_string(c.from));
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok());
    const std::optional<TimePoint> got = s->Next(at(c.from), utcZone);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(unixOf(*got), *c.want);
    }
  }
  // In the local zone too (Shanghai here).
  auto leap = Parse("0 0 29 2 *");
  ASSERT_TRUE(leap.ok());
  EXPECT_EQ(show(leap->Next(local(2096, 3, 1, 0, 0))), "2104-02-29 00:00 Fri");
}

// An independent model of the firings, from zdump's changes of offset: it
// tries every minute in turn. A minute fires when its reading matches and it
// is the reading's first showing (or the entry runs every hour), or when it
// is a change forward whose skipped readings hold a match.
class Oracle {
 public:
  explicit Oracle(std::vector<ctime::testing::Transition> changes) : changes_(std::move(changes)) {}

  std::int32_t offsetAt(std::int64_t u) const {
    std::int32_t off = changes_.front().before;
    for (const auto& c : changes_) {
      if (c.at > u) break;
      off = c.after;
    }
    return off;
  }

  std::optional<std::int64_t> next(const Schedule& s, bool everyHour, std::int64_t from,
                                   std::int64_t span) const {
    const ctime::Zone wall = ctime::Zone::UTC();  // fields of a reading
    for (std::int64_t u = (from / 60 + 1) * 60; u <= from + span; u += 60) {
      for (const auto& c : changes_) {
        if (c.at != u || c.after <= c.before) continue;
        for (std::int64_t r = u + c.before; r < u + c.after; r += 60) {
          if (s.Matches(wall.ToCivil(r, 0))) return u;
        }
      }
      const std::int64_t r = u + offsetAt(u);
      if (s.Matches(wall.ToCivil(r, 0)) && (everyHour || !shownBefore(r, u))) return u;
    }
    return std::nullopt;
  }

 private:
  // Whether an instant before u showed the reading r.
  bool shownBefore(std::int64_t r, std::int64_t u) const {
    for (const auto& c : changes_) {
      if (c.at > u || c.at < u - 2 * 86400) continue;
      for (std::int32_t o : {c.before, c.after}) {
        if (r - o < u && offsetAt(r - o) == o) return true;
      }
    }
    return false;
  }

  std::vector<ctime::testing::Transition> changes_;
};

// Random entries from minutes to days before and after the changes of
// 2024-2100, in four zones: the search gives what the model gives.
TEST_F(ScheduleTest, NextFiringIsTheModelsAroundChanges) {
  const char* const minutes[] = {"*", "0", "30", "*/15", "5,35", "59", "0-10", "*/7"};
  const char* const hours[] = {"*", "*", "2", "1-3", "*/2", "0", "3", "1"};
  const char* const doms[] = {"*", "*", "*", "1-31", "27,28,29,30,31", "6,7"};
  const char* const dows[] = {"*", "*", "*", "0", "1-5", "sun,sat"};
  std::mt19937 rng(24);
  auto pick = [&](const auto& pool) {
    return std::string(
        pool[std::uniform_int_distribution<std::size_t>(0, std::size(pool) - 1)(rng)]);
  };
  for (const char* name :
       {"America/New_York", "Europe/Berlin", "Australia/Sydney", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(name);
    const ctime::Zone zone = mustLoad(name);
    const auto changes = ctime::testing::ZdumpTransitions(name, 2023, 2101);
    ASSERT_GT(changes.size(), 100u);
    const Oracle oracle(changes);
    for (int i = 0; i < 120; ++i) {
      const auto& change =
          changes[std::uniform_int_distribution<std::size_t>(0, changes.size() - 1)(rng)];
      const std::int64_t from =
          change.at + std::uniform_int_distribution<std::int64_t>(-30 * 3600, 4 * 3600)(rng);
      const std::string hour = pick(hours);
      const std::string expr = pick(minutes) + " " + hour + " " + pick(doms) + " * " + pick(dows);
      SCOPED_TRACE(expr + " from " + std::to_string(from));
      auto s = Parse(expr);
      ASSERT_TRUE(s.ok());
      const auto want = oracle.next(*s, hour == "*", from, 8 * 86400);
      const auto got = s->Next(at(from), zone);
      ASSERT_TRUE(got.has_value());
      if (want) {
        EXPECT_EQ(unixOf(*got), *want) << showIn(zone, got) << " vs " << showIn(zone, at(*want));
      } else {
        EXPECT_GT(unixOf(*got), from + 8 * 86400);
      }
    }
  }
}

// Whatever the expression, zone and start: the next firing lies after the
// start, and matches the expression (or is a change forward whose skipped
// readings do); asked again from just before it, the search gives it again.
TEST_F(ScheduleTest, NextFiringOfRandomExpressionsIsAfterTheStartAndMatches) {
  std::mt19937_64 rng(1);
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto field = [&](int lo, int hi) {
    std::string out;
    const int parts = num(1, 3);
    for (int p = 0; p < parts; ++p) {
      if (p) out += ",";
      const int a = num(lo, hi), b = num(a, hi);
      switch (num(0, 5)) {
        case 0:
          out += "*";
          break;
        case 1:
          out += "*/" + std::to_string(num(1, hi));
          break;
        case 2:
          out += std::to_string(a);
          break;
        case 3:
          out += std::to_string(a) + "-" + std::to_string(b);
          break;
        case 4:
          out += std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(num(1, 9));
          break;
        default:
          out += std::to_string(a) + "/" + std::to_string(num(1, 20));
          break;
      }
    }
    return out;
  };
  const char* const names[] = {"America/New_York", "Europe/Berlin",       "Australia/Sydney",
                               "Asia/Shanghai",    "Australia/Lord_Howe", "UTC"};
  std::uniform_int_distribution<std::int64_t> when(utc(1970, 1, 1, 0, 0), utc(2200, 1, 1, 0, 0));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const ctime::Zone zone = mustLoad(name);
    for (int i = 0; i < 400; ++i) {
      const std::string expr = field(0, 59) + " " + field(0, 23) + " " + field(1, 31) + " " +
                               field(1, 12) + " " + field(0, 6);
      auto s = Parse(expr);
      ASSERT_TRUE(s.ok()) << expr << ": " << s.error().text();
      const std::int64_t from = when(rng);
      SCOPED_TRACE(expr + " from " + std::to_string(from));
      const auto next = s->Next(at(from), zone);
      if (!next) continue;  // 30 February and the like
      const std::int64_t u = unixOf(*next);
      ASSERT_GT(u, from);
      const ctime::Period p = zone.PeriodAt(u);
      bool matches = s->Matches(zone.ToCivil(u, 0));
      if (!matches && p.begin == u) {
        const std::int32_t before = zone.OffsetAt(u - 1);
        for (std::int64_t r = u + before; r < u + p.offset && !matches; r += 60) {
          matches = s->Matches(ctime::Zone::UTC().ToCivil(r, 0));
        }
      }
      EXPECT_TRUE(matches) << showIn(zone, next);
      EXPECT_EQ(s->Next(*next - std::chrono::seconds(1), zone), next);
      const auto after = s->Next(*next, zone);
      if (after) {
        EXPECT_GT(*after, *next);
      }
    }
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
