/*
 * Pins down how Time reads, prints, compares and converts values, mostly through tables whose rows
 * hold an input and the expected text. The fixture sets the local zone to Shanghai, and tests that
 * need another one nest a second ScopedLocalZone or pass a Zone directly. Reads start from an
 * ordinary value in the year 2000 where it matters, so an untouched value, the empty value and
 * Zero can be told apart afterwards. Since texts do not show the offset, tests about zone changes
 * check Unix seconds or the offset too.
 */
#include "pkg/ctime/ctime.h"

#include <gtest/gtest.h>

#include <string>

namespace crontab::ctime {
namespace {

// Every case reads calendar fields in Shanghai unless it says otherwise.
class TimeTest : public ::testing::Test {
 protected:
  ScopedLocalZone local_{"Asia/Shanghai"};
};

// Fields go to Date unchecked, which lets tests pass month 13, day 0 or second -1 on purpose.
Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, Zone::Local());
}

TEST_F(TimeTest, TwoZeroInstants) {
  // The historic local mean time of Shanghai, from the zone database.
  EXPECT_EQ(Zero.Unix(), -62135625943);
  // The two zeros lie 29143 seconds apart, which is 8 h 5 min 43 s, the offset of the old local
  // mean time.
  EXPECT_EQ(Time().Unix(), -62135596800);
  EXPECT_TRUE(Zero.IsZero());
  EXPECT_TRUE(Time().IsZero());
  // One second past Zero is an ordinary instant; the match is exact, not a range.
  EXPECT_FALSE(Time::FromUnix(Zero.Unix() + 1).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());

  // The same instant in another zone is still zero.
  Result<Zone> utc = Zone::Load("UTC");
  ASSERT_TRUE(utc.ok());
  EXPECT_TRUE(Time::FromUnix(Zero.Unix(), 0, *utc).IsZero());

  // Only the empty value prints as nothing.
  EXPECT_EQ(Time().String(), "");
  EXPECT_EQ(Zero.String(), "0001-01-01 00:00:00");
  {
    // Zero was built before this scope, yet it prints in UTC, so its zone follows the current
    // local setting. Midnight less 8:05:43 is 15:54:17 on the day before.
    ScopedLocalZone in_utc("UTC");
    EXPECT_EQ(Zero.String(), "0000-12-31 15:54:17");
  }
}

TEST_F(TimeTest, OutsideFormsOfZeroAndOrdinaryValues) {
  // The expected texts stand in the order of the checks below. The first two rows agree in JSON
  // and Value but differ in the text forms, where only the empty value prints nothing.
  const struct {
    const char* name;
    Time t;
    const char *json, *value, *text, *date, *year_month, *hour_minute, *yesterday;
  } cases[] = {
      {"empty", Time(), "\"\"", "0001-01-01 00:00:00", "", "", "", "", ""},
      {"Zero", Zero, "\"\"", "0001-01-01 00:00:00", "0001-01-01 00:00:00", "0001-01-01", "0001-01",
       "00:00", "0000-12-31"},
      {"ordinary", Local(2024, 1, 25, 8, 5, 9), "\"2024-01-25 08:05:09\"", "2024-01-25 08:05:09",
       "2024-01-25 08:05:09", "2024-01-25", "2024-01", "08:05", "2024-01-24"},
      {"leap day before", Local(2024, 3, 1, 10), "\"2024-03-01 10:00:00\"", "2024-03-01 10:00:00",
       "2024-03-01 10:00:00", "2024-03-01", "2024-03", "10:00", "2024-02-29"},
      {"new year", Local(2024, 1, 1, 23, 59, 59), "\"2024-01-01 23:59:59\"", "2024-01-01 23:59:59",
       "2024-01-01 23:59:59", "2024-01-01", "2024-01", "23:59", "2023-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.MarshalJSON(), c.json);
    EXPECT_EQ(c.t.Value(), c.value);
    EXPECT_EQ(c.t.String(), c.text);
    EXPECT_EQ(c.t.GetDate(), c.date);
    EXPECT_EQ(c.t.GetYearMonth(), c.year_month);
    EXPECT_EQ(c.t.GetHourMinute(), c.hour_minute);
    EXPECT_EQ(c.t.YesterdayString(), c.yesterday);
  }
}

TEST_F(TimeTest, FieldsUseTheValuesOwnZone) {
  Result<Zone> utc = Zone::Load("UTC");
  ASSERT_TRUE(utc.ok());
  const Time t = Time::FromUnix(1706142600, 0, *utc);  // 2024-01-25 00:30:00 UTC
  EXPECT_EQ(t.String(), "2024-01-25 00:30:00");
  // The day before is counted from the UTC date of the value, though the local zone is Shanghai.
  EXPECT_EQ(t.YesterdayString(), "2024-01-24");
  // The same instant without a zone argument takes the local zone and reads eight hours later.
  EXPECT_EQ(Time::FromUnix(1706142600).String(), "2024-01-25 08:30:00");
}

TEST_F(TimeTest, UnmarshalJSONForms) {
  // Rows worth tracing: "2024-01-25 08:30" has 16 characters and gets ":00", but "2024-01-25 8:30"
  // has 15, gets nothing and fails. "2024-1-5" fails because only the slash form takes one-digit
  // fields, and "2024/1/123" because a 3 is left over after the day. The twelve-digit fraction is
  // cut to nine digits, not rounded.
  const struct {
    const char* in;
    const char* want;  // String() afterwards; "" means the empty value
    std::int32_t nanos;
  } cases[] = {
      {"\"2024-01-25 08:30:15\"", "2024-01-25 08:30:15", 0},
      {"2024-01-25 08:30:15", "2024-01-25 08:30:15", 0},  // no quotes
      {"\"2024-01-25 08:30\"", "2024-01-25 08:30:00", 0},
      {"\"2024-01-25 08\"", "2024-01-25 08:00:00", 0},
      {"\"2024-01-25 08:30:15.5\"", "2024-01-25 08:30:15", 500000000},
      {"\"2024-01-25 08:30:15.123456789123\"", "2024-01-25 08:30:15", 123456789},
      {"\"2024-01-25\"", "2024-01-25 00:00:00", 0},
      {"\"2024/01/25\"", "2024-01-25 00:00:00", 0},
      {"\"2024/1/5\"", "2024-01-05 00:00:00", 0},
      {"\"2024/12/5\"", "2024-12-05 00:00:00", 0},
      {"\"2024-02-29\"", "2024-02-29 00:00:00", 0},
      // No form matches.
      {"\"2024-1-5\"", "", 0},
      {"\"25.01.2024\"", "", 0},
      {"\"", "", 0},  // a lone quote is not stripped
      {"\"2024-01-25 08:30:15.\"", "", 0},
      {"\"2024-01-25T08:30:15\"", "", 0},
      {"\" 2024-01-25\"", "", 0},
      {"\"2024/1/5 \"", "", 0},
      {"\"2024/1/123\"", "", 0},
      {"\"2023-02-29\"", "", 0},  // no such day
      {"\"2024-04-31\"", "", 0},
      {"\"2024-13-01\"", "", 0},
      {"\"2024-00-10\"", "", 0},
      {"\"2024-01-25 24:00:00\"", "", 0},
      {"\"2024-01-25 08:60:00\"", "", 0},
      {"\"2024-01-25 08:00:60\"", "", 0},
      {"\"2024-01-25 8:30\"", "", 0},  // hours have two digits
      {"null", "", 0},
      {"20240125", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = Local(2000, 1, 1);  // a failed read must not keep an old value
    t.UnmarshalJSON(c.in);
    EXPECT_EQ(t.String(), c.want);
    EXPECT_EQ(t.Nanosecond(), c.nanos);
    // Checks the instant as well, so that a rejected text is not judged by String() alone.
    if (c.want[0] == '\0') {
      EXPECT_EQ(t.Unix(), Time::kEmptyUnix);
    }
  }
}

TEST_F(TimeTest, UnmarshalJSONEmptyGivesZero) {
  // One input is empty from the start, the other only after its quotes are stripped; both must end
  // at Zero and not at the empty value.
  for (const char* in : {"", "\"\""}) {
    SCOPED_TRACE(in);
    Time t = Local(2000, 1, 1);
    t.UnmarshalJSON(in);
    EXPECT_EQ(t.Unix(), Zero.Unix());
    EXPECT_TRUE(t.IsZero());
    EXPECT_EQ(t.MarshalJSON(), "\"\"");
    EXPECT_EQ(t.Value(), "0001-01-01 00:00:00");
    EXPECT_EQ(t.String(), "0001-01-01 00:00:00");
    // Opened last, because the checks above expect Shanghai. The value was read before the switch
    // but prints in the new local zone.
    ScopedLocalZone in_utc("UTC");
    EXPECT_EQ(t.String(), "0000-12-31 15:54:17");
  }
}

TEST_F(TimeTest, UnmarshalJSONReadsInTheLocalZone) {
  Time shanghai;
  shanghai.FromString("2024-01-25 08:30:00");
  EXPECT_EQ(shanghai.Unix(), 1706142600);
  ScopedLocalZone in_utc("UTC");
  Time utc;
  utc.FromString("2024-01-25 08:30:00");
  // The same reading is a later instant in UTC: 08:30 in Shanghai is 00:30 UTC, eight hours before
  // 08:30 UTC.
  EXPECT_EQ(utc.Unix(), 1706142600 + 8 * 3600);
}

TEST_F(TimeTest, JSONRoundTrip) {
  const Time t = Local(2023, 12, 31, 23, 59, 58);
  Time back;
  // The JSON text has no fraction, so the trip is exact only for whole seconds such as this one.
  back.UnmarshalJSON(t.MarshalJSON());
  EXPECT_TRUE(back.Equal(t));
  // Starts from an ordinary date, so the check passes only if the read really replaces the value.
  Time zero = Local(2023, 1, 1);
  zero.UnmarshalJSON(Zero.MarshalJSON());
  EXPECT_TRUE(zero.IsZero());
}

TEST_F(TimeTest, Scan) {
  Result<Zone> ny = Zone::Load("America/New_York");
  ASSERT_TRUE(ny.ok());
  const Time before = Local(2000, 1, 1);
  // Lies in a zone other than the local one, to show that Scan takes a Time without converting it.
  const Time column = Time::Date(2024, 1, 25, 8, 0, 0, 0, *ny);
  // In the last column the year 2000 means the value was left alone, and an empty text means it
  // was replaced by the empty value. So valid JSON that holds no date clears the value without an
  // error, while a column of the wrong type reports an error and changes nothing.
  const struct {
    const char* name;
    ColumnValue in;
    const char* err;   // "" for no error
    const char* want;  // String() afterwards
  } cases[] = {
      {"null", {std::monostate{}}, "", "2000-01-01 00:00:00"},
      {"time", {column}, "", "2024-01-25 08:00:00"},
      {"json string", {Bytes{"\"2024-01-25 08:00:00\""}}, "", "2024-01-25 08:00:00"},
      {"json string with blanks", {Bytes{" \n\"2024/1/5\"\t "}}, "", "2024-01-05 00:00:00"},
      {"json empty string", {Bytes{"\"\""}}, "", "0001-01-01 00:00:00"},
      {"json null", {Bytes{"null"}}, "", ""},
      {"json number", {Bytes{"20240125"}}, "", ""},
      {"json object", {Bytes{"{\"a\":1}"}}, "", ""},
      {"text",
       {std::string("2024-01-25 08:00:00")},
       "value is not []byte, value: 2024-01-25 08:00:00",
       "2000-01-01 00:00:00"},
      {"integer", {std::int64_t{-42}}, "value is not []byte, value: -42", "2000-01-01 00:00:00"},
      {"float", {1.5}, "value is not []byte, value: 1.5", "2000-01-01 00:00:00"},
      {"large float", {1e21}, "value is not []byte, value: 1e+21", "2000-01-01 00:00:00"},
      {"float from e6 on", {1e20}, "value is not []byte, value: 1e+20", "2000-01-01 00:00:00"},
      {"small float", {0.00001}, "value is not []byte, value: 1e-05", "2000-01-01 00:00:00"},
      {"bool", {true}, "value is not []byte, value: true", "2000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so no result carries over into the next one.
    Time t = before;
    Error err = t.Scan(c.in);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(t.String(), c.want);
  }

  Time t = before;
  ASSERT_TRUE(t.Scan({column}).ok());
  // Equal compares instants only, so the zone needs a check of its own.
  EXPECT_TRUE(t.Location() == *ny);
  EXPECT_TRUE(t.Equal(column));
}

TEST_F(TimeTest, ScanOfInvalidJSONKeepsTheValue) {
  // UnmarshalJSON would read the first text, but without quotes it is no JSON document, and Scan
  // refuses it before the value is touched. The empty text is no document either, unlike a pair of
  // quotes.
  for (const char* bad : {"2024-01-25 08:00:00", "", "\"2024-01-25", "{"}) {
    SCOPED_TRACE(bad);
    Time t = Local(2000, 1, 1);
    Error err = t.Scan({Bytes{bad}});
    EXPECT_FALSE(err.ok());
    // Looks only for a fragment, because the rest of the message is worded by the JSON library.
    EXPECT_NE(err.text().find("parse error"), std::string::npos) << err.text();
    EXPECT_EQ(t.String(), "2000-01-01 00:00:00");
  }
}

TEST_F(TimeTest, BeforeAndAfter) {
  const Time a = Local(2024, 1, 25, 8);
  // Same instant, other zone: the comparisons must ignore the zone.
  const Time a_in_utc = Time::FromUnix(a.Unix(), 0, Zone::UTC());
  // One nanosecond later, so the seconds are equal and the nanoseconds decide.
  const Time later = Time::FromUnix(a.Unix(), 1);
  EXPECT_FALSE(a.Before(a_in_utc));
  EXPECT_FALSE(a.After(a_in_utc));
  EXPECT_TRUE(a.Equal(a_in_utc));
  EXPECT_TRUE(a.Before(later));
  EXPECT_FALSE(a.After(later));
  EXPECT_TRUE(later.After(a));
  EXPECT_TRUE(Time().Before(a));
}

TEST_F(TimeTest, DateNormalisesAndFollowsZoneChanges) {
  Result<Zone> ny = Zone::Load("America/New_York");
  ASSERT_TRUE(ny.ok());
  // The first rows follow the carries in Date: month 13 becomes January with one year added, day 0
  // is the day before the first of the month, and second -1 borrows through minute, hour and day
  // into the old year.
  const struct {
    const char* name;
    Time t;
    const char* want;
  } cases[] = {
      {"31 February leap", Local(2024, 2, 31), "2024-03-02 00:00:00"},
      {"31 February", Local(2023, 2, 31), "2023-03-03 00:00:00"},
      {"month 13", Local(2023, 13, 1), "2024-01-01 00:00:00"},
      {"month 0", Local(2024, 0, 15), "2023-12-15 00:00:00"},
      {"day 0", Local(2024, 3, 0), "2024-02-29 00:00:00"},
      {"hour 24", Local(2024, 12, 31, 24), "2025-01-01 00:00:00"},
      {"negative seconds", Local(2024, 1, 1, 0, 0, -1), "2023-12-31 23:59:59"},
      // A skipped reading moves forward to the instant of the change...
      {"skipped hour", Time::Date(2024, 3, 10, 2, 30, 0, 0, *ny), "2024-03-10 03:00:00"},
      // ...and a repeated one takes the first of the two.
      {"repeated hour", Time::Date(2024, 11, 3, 1, 30, 0, 0, *ny), "2024-11-03 01:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.String(), c.want);
  }
  // Both instants print as 01:30, so only the offset tells them apart: -4 hours is daylight time,
  // the first pass, and the second would show -5.
  EXPECT_EQ(Time::Date(2024, 11, 3, 1, 30, 0, 0, *ny).Fields().offset, -4 * 3600);
  // After the jump the clocks are already on daylight time, hence -4 hours here too.
  EXPECT_EQ(Time::Date(2024, 3, 10, 2, 30, 0, 0, *ny).Fields().offset, -4 * 3600);
}

// Texts read at a change of offset, in zones east and west of UTC and in
// the south: a repeated reading is its earlier instant, a skipped one the
// instant the clocks jumped (the instants are zdump's).
TEST_F(TimeTest, TextsReadAtChangesOfOffset) {
  // The Unix second is what tells the two readings of a repeated hour apart. Berlin's 02:30 in
  // October is 00:30 UTC when read as CEST; the later one would be 3600 more. In March 02:00 and
  // 02:30 both land on 1711846800, one second after 01:59:59. The 2049 rows also need more than 31
  // bits for their seconds.
  const struct {
    const char* zone;
    const char* text;
    std::int64_t want;  // Unix seconds
    const char* shown;  // String() afterwards
  } cases[] = {
      {"Europe/Berlin", "2024-10-27 02:30:00", 1729989000, "2024-10-27 02:30:00"},  // CEST
      {"Europe/Berlin", "2024-03-31 02:30:00", 1711846800, "2024-03-31 03:00:00"},  // gap
      {"Europe/Berlin", "2024-03-31 02:00", 1711846800, "2024-03-31 03:00:00"},     // gap
      {"Europe/Berlin", "2024-03-31 01:59:59", 1711846799, "2024-03-31 01:59:59"},  // CET
      {"America/New_York", "2024-11-03 01:30", 1730611800, "2024-11-03 01:30:00"},  // EDT
      {"America/New_York", "2024-03-10 02:30", 1710054000, "2024-03-10 03:00:00"},  // gap
      {"America/New_York", "2049-11-07 01:30", 2519875800, "2049-11-07 01:30:00"},  // EDT
      {"America/New_York", "2049-03-14 02:30", 2499318000, "2049-03-14 03:00:00"},  // gap
      {"Australia/Sydney", "2024-04-07 02:30", 1712417400, "2024-04-07 02:30:00"},  // AEDT
      {"Australia/Sydney", "2024-10-06 02:30", 1728144000, "2024-10-06 03:00:00"},  // gap
      {"Asia/Shanghai", "1986-05-04 02:30", 515527200, "1986-05-04 03:00:00"},      // gap
      {"Asia/Shanghai", "1986-09-14 01:30", 527013000, "1986-09-14 01:30:00"},      // CDT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    // Lives for one pass, so each row is read and printed in its own zone.
    ScopedLocalZone zone(c.zone);
    Time t;
    t.UnmarshalJSON(std::string("\"") + c.text + "\"");
    EXPECT_EQ(t.Unix(), c.want);
    EXPECT_EQ(t.String(), c.shown);
  }
}

// The day before is printed for every value but the empty one, also when
// that day is the empty value's own.
TEST_F(TimeTest, YesterdayOfTheDayAfterTheEmptyValue) {
  const Time next_day = Time::FromUnix(Time::kEmptyUnix + 86400, 0, Zone::UTC());
  EXPECT_EQ(next_day.String(), "0001-01-02 00:00:00");
  // The day before is exactly the empty instant, which must still print its date here.
  EXPECT_EQ(next_day.YesterdayString(), "0001-01-01");
  // One second later the value is no longer empty, and its day before falls in year 0.
  EXPECT_EQ(Time::FromUnix(Time::kEmptyUnix + 1, 0, Zone::UTC()).YesterdayString(), "0000-12-31");
  EXPECT_EQ(Time().YesterdayString(), "");
}

TEST_F(TimeTest, FormatAndFields) {
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 420000000, Zone::Local());
  EXPECT_EQ(t.Format("pay_%y%m"), "pay_2403");
  // "%%" gives one percent sign, and the unknown "%q" is kept with its percent sign.
  EXPECT_EQ(t.Format("%Y%m%d-%H%M%S %% %q"), "20240305-070809 % %q");
  const Civil c = t.Fields();
  EXPECT_EQ(c.weekday, 2);  // a Tuesday
  EXPECT_EQ(c.nanosecond, 420000000);
  EXPECT_EQ(c.offset, 8 * 3600);
  // Lies before 1970, where the day count is negative; the weekday must still come out in 0..6,
  // here 3 for a Wednesday.
  EXPECT_EQ(Local(1969, 12, 31).Fields().weekday, 3);
  // 420 ms is also a whole number of microseconds, so the trip loses nothing on a system clock
  // coarser than nanoseconds.
  EXPECT_EQ(Time::FromSys(t.ToSys()).Unix(), t.Unix());
  EXPECT_EQ(Time::FromSys(t.ToSys()).Nanosecond(), t.Nanosecond());
  EXPECT_EQ(Time::FromUnix(10, -1).Unix(), 9);
  EXPECT_EQ(Time::FromUnix(10, -1).Nanosecond(), 999999999);
  EXPECT_EQ(t.Add(std::chrono::hours(-8)).String(), "2024-03-04 23:08:09");
  // Far instants do not overflow the system clock's nanosecond count.
  EXPECT_LT(Time::FromSys(Zero.ToSys()).Fields().year, 1700);
  // The year 9999 is clamped to the top of the range, which is still after t; a wrapped count
  // could have landed before it.
  EXPECT_GT(Local(9999, 1, 1).ToSys(), t.ToSys());
}

}  // namespace
}  // namespace crontab::ctime
