#include "pkg/ctime/zone.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/ctime/ctime.h"
#include "pkg/ctime/zone_tools.h"

namespace crontab::ctime {
namespace {

using testing::DateLines;
using testing::ParseOffset;
using testing::Transition;
using testing::ZdumpTransitions;

// The zones with daylight saving time that the service's operators may run
// in, east and west of UTC and in the south, one with a half-hour change,
// and the service's own zone.
const char* const kZones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney",
                              "Australia/Lord_Howe", "Asia/Shanghai"};

Zone MustLoad(const std::string& name) {
  Result<Zone> z = Zone::Load(name);
  if (!z.ok()) throw std::invalid_argument(z.error().text());
  return *z;
}

// Our changes of offset from `from` to `to`, walking the periods.
std::vector<Transition> OurTransitions(const Zone& z, std::int64_t from, std::int64_t to) {
  std::vector<Transition> out;
  Period p = z.PeriodAt(from);
  while (p.end < to) {
    const Period next = z.PeriodAt(p.end);
    EXPECT_EQ(next.begin, p.end);
    if (next.offset != p.offset) out.push_back({p.end, p.offset, next.offset});
    p = next;
  }
  return out;
}

std::int64_t StartOfYear(int year) { return DaysFromCivil(year, 1, 1) * 86400; }

// Every change of offset from 1970 to 2100 is the one zdump knows: the
// table of the zone file up to 2037, the file's rule for the years after.
TEST(ZoneTest, ChangesOfOffsetAreZdumps) {
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    const Zone z = MustLoad(name);
    const std::vector<Transition> want = ZdumpTransitions(name, 1970, 2101);
    if (std::string(name) != "Asia/Shanghai") {
      ASSERT_GT(want.size(), 200u) << "zdump gave too little";
    }
    const std::vector<Transition> got = OurTransitions(z, StartOfYear(1970), StartOfYear(2101));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].at);
      EXPECT_EQ(got[i].at, want[i].at);
      EXPECT_EQ(got[i].before, want[i].before);
      EXPECT_EQ(got[i].after, want[i].after);
      EXPECT_EQ(z.OffsetAt(want[i].at - 1), want[i].before);
      EXPECT_EQ(z.OffsetAt(want[i].at), want[i].after);
    }
  }
}

// Calendar fields of random instants of 2038-2100 are the C library's.
TEST(ZoneTest, FieldsAfter2038AreTheCLibrarys) {
  std::mt19937_64 rng(2038);
  std::uniform_int_distribution<std::int64_t> when(StartOfYear(2038), StartOfYear(2101));
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    const Zone z = MustLoad(name);
    std::vector<std::int64_t> instants = {2500000000};  // 2049-03-22 00:26:40 in New York
    for (int i = 0; i < 300; ++i) instants.push_back(when(rng));
    const std::vector<std::string> want = DateLines(name, instants, "%Y-%m-%d %H:%M:%S %z");
    ASSERT_EQ(want.size(), instants.size());
    for (std::size_t i = 0; i < instants.size(); ++i) {
      const Time t = Time::FromUnix(instants[i], 0, z);
      EXPECT_EQ(t.String(), want[i].substr(0, 19)) << instants[i];
      EXPECT_EQ(t.Fields().offset, ParseOffset(want[i].substr(20))) << instants[i];
    }
  }
  EXPECT_EQ(Time::FromUnix(2500000000, 0, MustLoad("America/New_York")).String(),
            "2049-03-22 00:26:40");
}

// Readings around every change of 2024 and of 2038-2100, with the instants
// expected by the rule worked out from zdump's changes: a repeated reading
// is its earlier instant, a skipped one the instant of the change.
TEST(ZoneTest, ReadingsAroundChangesFollowTheRule) {
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    const Zone z = MustLoad(name);
    std::vector<Transition> changes = ZdumpTransitions(name, 2024, 2025);
    const std::vector<Transition> later = ZdumpTransitions(name, 2038, 2101);
    changes.insert(changes.end(), later.begin(), later.end());
    for (const Transition& c : changes) {
      SCOPED_TRACE(c.at);
      const std::int64_t t = c.at;
      const std::int64_t shift = c.after - c.before;  // > 0: a gap, < 0: a repeat
      struct {
        std::int64_t reading, want;
      } cases[] = {
          {t + c.before - 1, t - 1},  // the last reading before the change
          {t + c.after + 3600 * 3, t + 3600 * 3},
      };
      for (const auto& k : cases) EXPECT_EQ(z.FromLocalSeconds(k.reading), k.want);
      if (shift > 0) {
        for (std::int64_t in : {std::int64_t{0}, shift / 2, shift - 1}) {
          EXPECT_EQ(z.FromLocalSeconds(t + c.before + in), t) << "skipped +" << in;
        }
        EXPECT_EQ(z.FromLocalSeconds(t + c.after), t);
      } else {
        for (std::int64_t in : {std::int64_t{0}, -shift / 2, -shift - 1}) {
          // Shown once before the change and once after: the earlier wins.
          EXPECT_EQ(z.FromLocalSeconds(t + c.after + in), t + c.after + in - c.before)
              << "repeated +" << in;
        }
        EXPECT_EQ(z.FromLocalSeconds(t + c.before), t + c.before - c.after);
      }
    }
  }
}

// TZ values as the C library reads them; every value honoured agrees with
// `date` under the same TZ, every value refused says why (the C library
// would have taken UTC without a word).
TEST(ZoneTest, TZValues) {
  const struct {
    const char* tz;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"", "UTC"},
      {"UTC", "UTC"},
      {":UTC", "UTC"},
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Shanghai", "Asia/Shanghai"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {":/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"EST5EDT", "EST5EDT"},  // a zone file of that name comes first
      // POSIX TZ rules.
      {"CST-8", "CST-8"},
      {":CST-8", "CST-8"},
      {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0"},
      {"EST5EDT4", "EST5EDT4"},  // no dates: the United States' rule
      {"<+0330>-3:30", "<+0330>-3:30"},
      {"IST-5:30", "IST-5:30"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},
      {"AAA3BBB,J60/2,J300/2", "AAA3BBB,J60/2,J300/2"},
      {"XXX3YYY,0/0,J365/25", "XXX3YYY,0/0,J365/25"},  // daylight time all year
      {"ABC+24:59:59", "ABC+24:59:59"},
      // Refused.
      {"No/SuchZone", nullptr},
      {"CST", nullptr},
      {"CST-8fo", nullptr},
      {"CST-8CDT,", nullptr},
      {"CST-8CDT,M4.1.0,M9.1.0x", nullptr},
      {"CS-8", nullptr},
      {"<AB>-3", nullptr},
      {"CST-25", nullptr},
      {"EST5EDT,M13.1.0,M11.1.0", nullptr},
      {"EST5EDT,M3.2.0", nullptr},
      {"EST5EDT,M3.6.0,M11.1.0", nullptr},
      {"EST5EDT,J0,J365", nullptr},
      {"EST5EDT,M3.2.0/168,M11.1.0", nullptr},
      {"/dev/zero", nullptr},
      {"/etc/passwd", nullptr},
      {"../../../etc/passwd", nullptr},
      {"/usr/share/zoneinfo", nullptr},
      {" ", nullptr},
  };
  std::vector<std::int64_t> instants;
  // From 2007 on: before, the C library takes a rule without dates from its
  // posixrules file (New York's history), where we keep the rule of today.
  for (int y : {2007, 2024, 2037, 2038, 2049, 2077, 2100}) {
    for (int m = 1; m <= 12; ++m) instants.push_back(DaysFromCivil(y, m, 15) * 86400 + 43210);
  }
  instants.push_back(2500000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    Result<Zone> z = ZoneFromTZ(c.tz);
    if (c.name == nullptr) {
      ASSERT_FALSE(z.ok());
      EXPECT_EQ(z.error().code(), ErrorCode::kInvalidInput);
      EXPECT_NE(z.error().text().find(c.tz), std::string::npos) << z.error().text();
      continue;
    }
    ASSERT_TRUE(z.ok()) << z.error().text();
    EXPECT_EQ(z->Name(), c.name);
    const std::vector<std::string> want = DateLines(c.tz, instants, "%z");
    ASSERT_EQ(want.size(), instants.size());
    for (std::size_t i = 0; i < instants.size(); ++i) {
      // date shows minutes only; every offset here is whole minutes but one.
      const std::int32_t got = z->OffsetAt(instants[i]);
      const std::int32_t rounded = got / 60 * 60;
      EXPECT_EQ(rounded, ParseOffset(want[i])) << instants[i];
    }
  }
}

TEST(ZoneTest, TZUnsetReadsEtcLocaltime) {
  Result<Zone> z = ZoneFromTZ(nullptr);
  ASSERT_TRUE(z.ok()) << z.error().text();
  const std::string out = testing::RunCommand("env -u TZ date -d @2500000000 +%z");
  EXPECT_EQ(z->OffsetAt(2500000000) / 60 * 60, ParseOffset(out.substr(0, 5)));
}

// The process's TZ is checked once; a refused one is an error for start-up
// (the local zone is UTC meanwhile), never a silent UTC.
TEST(ZoneTest, CheckLocalZoneReportsARefusedTZ) {
  const struct {
    const char* tz;
    bool ok;
    std::int32_t offset;  // of Zone::Local() at 2024-07-01
  } cases[] = {
      {"CST-8", true, 8 * 3600},
      {"Europe/Berlin", true, 2 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", true, -4 * 3600},
      {"No/SuchZone", false, 0},
      {"CST", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // A child process of its own: the TZ value is read once per process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TZ", c.tz, 1);
      const Error err = CheckLocalZone();
      int code = err.ok() ? 0 : 1;
      if (!err.ok() && err.text().find(c.tz) == std::string::npos) code = 3;
      if (Zone::Local().OffsetAt(1719835200) != c.offset) code |= 4;
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.ok ? 0 : 1);
  }
}

TEST(ZoneTest, Load) {
  Zone shanghai = MustLoad("Asia/Shanghai");
  EXPECT_EQ(shanghai.OffsetAt(1706142600), 8 * 3600);
  // Before the first recorded change the database gives local mean time.
  EXPECT_EQ(shanghai.OffsetAt(-62135596800), 8 * 3600 + 5 * 60 + 43);
  EXPECT_TRUE(MustLoad("Asia/Shanghai") == shanghai);  // read once, shared

  for (const char* bad : {"No/SuchZone", "../etc/passwd", "/etc/localtime", "Asia//Shanghai",
                          "Asia/./Shanghai", "CST-8"}) {
    SCOPED_TRACE(bad);
    Result<Zone> z = Zone::Load(bad);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().text(), std::string("unknown time zone ") + bad);
    EXPECT_EQ(z.error().code(), ErrorCode::kNotFound);
  }

  Result<Zone> utc = Zone::Load("");
  ASSERT_TRUE(utc.ok());
  EXPECT_TRUE(*utc == Zone::UTC());
  EXPECT_EQ(Zone::Local().Name(), "Local");
}

TEST(ZoneTest, ScopedLocalZoneRestores) {
  ScopedLocalZone outer("Asia/Shanghai");
  EXPECT_EQ(Zone::Local().OffsetAt(0), 8 * 3600);
  {
    ScopedLocalZone inner(MustLoad("America/New_York"));
    EXPECT_EQ(Zone::Local().OffsetAt(0), -5 * 3600);
    ScopedLocalZone utc("UTC");
    EXPECT_EQ(Zone::Local().OffsetAt(0), 0);
  }
  EXPECT_EQ(Zone::Local().OffsetAt(0), 8 * 3600);
  {
    ScopedLocalZone posix("CST-8CDT,M4.1.0,M9.1.0");
    EXPECT_EQ(Zone::Local().OffsetAt(1719835200), 9 * 3600);
  }
  // A refused text is an error for the test, not the end of the program.
  EXPECT_THROW(ScopedLocalZone("No/SuchZone"), std::invalid_argument);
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
