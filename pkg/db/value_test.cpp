/*
 * Exercises the row getters, date-time printing, the log form of values and the builders of SELECT
 * and UPDATE texts. Nothing here connects to a database: rows are assembled in memory by MakeRow
 * and statements are compared as strings. The conversion tests are tables of values, with accepted
 * and refused inputs kept in separate lists.
 */
#include "pkg/db/value.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/db/engine.h"

namespace crontab::db {
namespace {

using std::chrono::microseconds;

// Wraps the names in the shared, immutable vector that Row expects; each call makes its own.
Row MakeRow(std::vector<std::string> names, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)),
             std::move(values));
}

TEST(RowTest, IntReadsNumbersAndDecimalTexts) {
  const struct {
    Value v;
    int64_t want;
  } ok_cases[] = {
      {int64_t{-42}, -42},
      {uint64_t{42}, 42},
      {std::monostate{}, 0},
      {2099.99, 2099},
      {-2.5, -2},
      {std::string("4200.0000"), 4200},
      {std::string("-12.9"), -12},
      {std::string("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {std::string("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok_cases) {
    auto got = MakeRow({"x"}, {c.v}).Int("x");
    // ASSERT rather than EXPECT, since the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(got.ok()) << Describe(c.v) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << Describe(c.v);
  }
  // Each of these is refused for its own reason: unsigned above the signed range, double out of
  // range, not a number, trailing letters, no digits, one past the int64_t maximum, and a
  // date-time.
  const Value bad_cases[] = {
      uint64_t{std::numeric_limits<uint64_t>::max()},
      1e19,
      std::numeric_limits<double>::quiet_NaN(),
      std::string("12abc"),
      std::string(""),
      std::string("9223372036854775808"),
      DateTime::Zero(),
  };
  for (const auto& v : bad_cases) {
    EXPECT_FALSE(MakeRow({"x"}, {v}).Int("x").ok()) << Describe(v);
  }
  // A missing column is an error, unlike a NULL one, which reads as 0.
  EXPECT_FALSE(MakeRow({"x"}, {int64_t{1}}).Int("y").ok());
}

TEST(RowTest, FindsColumnsByExactName) {
  Row r = MakeRow({"userid", "yot", "tot_fee"}, {int64_t{7}, std::string("2500"), 1.5});
  ASSERT_NE(r.Find("yot"), nullptr);
  // std::get throws if the value holds another type, so this also shows that a numeric text is
  // stored as text.
  EXPECT_EQ(std::get<std::string>(*r.Find("yot")), "2500");
  EXPECT_EQ(r.Find("YOT"), nullptr);
  EXPECT_EQ(*r.Text("userid"), "7");
  EXPECT_EQ(*r.Text("tot_fee"), "1.5");
  EXPECT_FALSE(r.Text("nope").ok());
  // An integer column is not taken for a date-time.
  EXPECT_FALSE(r.Time("userid").ok());
}

TEST(DateTimeTest, PrintsInItsOwnZone) {
  DateTime t;
  t.instant = date::sys_days(date::year(2024) / 1 / 25) + std::chrono::hours(0);
  t.zone = "Asia/Shanghai";
  EXPECT_EQ(t.String(), "2024-01-25 08:00:00");
  // 1500 microseconds must print as .001500: six digits with the leading zeros kept.
  t.instant += microseconds(1500);
  EXPECT_EQ(t.String(), "2024-01-25 08:00:00.001500");
  t.zone = "UTC";
  EXPECT_EQ(t.String(), "2024-01-25 00:00:00.001500");
  // An unknown name prints in UTC, and every name keeps its own zone when
  // looked up again.
  for (int round = 0; round < 2; ++round) {
    // The first round resolves the unknown name and the second finds it remembered. Alternating
    // with a real zone shows that the fallback to UTC stays with its own name.
    t.zone = "No/Such_Zone";
    EXPECT_EQ(t.String(), "2024-01-25 00:00:00.001500") << round;
    t.zone = "Asia/Shanghai";
    EXPECT_EQ(t.String(), "2024-01-25 08:00:00.001500") << round;
  }

  EXPECT_TRUE(DateTime::Zero().IsZero());
  EXPECT_EQ(DateTime::Zero().String(), "0001-01-01 00:00:00");
  EXPECT_FALSE(t.IsZero());
}

TEST(DescribeTest, ShowsValuesForTheStatementLog) {
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {std::monostate{}, "NULL"},
      {int64_t{-3}, "-3"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {0.25, "0.25"},
      {std::string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {std::string("中文"), "\"中文\""},
      {DateTime::Zero(), "\"0001-01-01 00:00:00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.v), c.want);
}

TEST(StatementTextTest, BuildsSelectAndUpdate) {
  Select sel;
  sel.Columns = "sum(total_fee) / 10 as tot_fee ,user_id,updated_at";
  sel.Table = "t_diamond_bill";
  // Conditions go into the statement as written, and the question mark stays a placeholder for a
  // bound value.
  sel.Where = "`status` = 2 and app_id = 925142839019 and updated_at >= ?";
  sel.GroupBy = "user_id";
  sel.OrderBy = "tot_fee desc";
  EXPECT_EQ(BuildSelect(sel),
            "SELECT sum(total_fee) / 10 as tot_fee ,user_id,updated_at FROM `t_diamond_bill` "
            "WHERE `status` = 2 and app_id = 925142839019 and updated_at >= ? GROUP BY user_id "
            "ORDER BY tot_fee desc");
  // Empty parts drop their whole clause, and a dotted table name is quoted piece by piece.
  EXPECT_EQ(BuildSelect(Select{"*", "log.x", "", "", ""}), "SELECT * FROM `log`.`x`");

  // Values are left out of the text: each assignment contributes a placeholder, in the order
  // given. The backtick inside the second name is doubled.
  auto up = BuildUpdate("wish_user_log", {{"login_date_count", int64_t{0}}, {"a`b", ""}}, "1=1");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, "UPDATE `wish_user_log` SET `login_date_count` = ?, `a``b` = ? WHERE 1=1");
  EXPECT_EQ(*BuildUpdate("t", {{"c", int64_t{1}}}, ""), "UPDATE `t` SET `c` = ?");
  // An update without assignments is refused, whereas the empty condition above merely leaves out
  // WHERE.
  EXPECT_FALSE(BuildUpdate("t", {}, "1=1").ok());
  // Doubling the inner backtick keeps the whole input one quoted name instead of ending it after
  // x.
  EXPECT_EQ(QuoteName("x`; DROP TABLE y; --"), "`x``; DROP TABLE y; --`");
}

}  // namespace
}  // namespace crontab::db
