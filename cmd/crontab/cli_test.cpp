/*
 * Checks the command line parser through ParseArgs alone, with tables of accepted argument lists
 * and the fields they must yield, and tables of lists that must be refused. Commands covers the
 * plain commands and run, GiftCommands and CheckCommand their own words, and UsageErrors the rest.
 * Refusals are checked by ok() being false, not by their wording, except for one check of the --at
 * message. A new option needs a row in both kinds of table.
 */
#include "cmd/crontab/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/ctime/ctime.h"

namespace crontab::cmd {
namespace {

// Builds the expected firing in the local zone, as ParseAt is meant to read it, so the zone has to
// be set before a call.
runs::TimePoint At(int y, int mo, int d, int h, int mi) {
  return ctime::Time::Date(y, mo, d, h, mi, 0, 0, ctime::Zone::Local()).ToSys();
}

TEST(CliTest, Commands) {
  // Set before the table below, whose rows already call At() while they are built. The variable
  // belongs to the process and stays set after this test.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  using V = std::vector<std::string>;
  const struct {
    V args;
    Command::Kind kind;
    std::string job;
    std::optional<runs::TimePoint> at;
    bool force;
  } cases[] = {
      {{}, Command::kServe, "", std::nullopt, false},
      {{"--help"}, Command::kHelp, "", std::nullopt, false},
      {{"-h"}, Command::kHelp, "", std::nullopt, false},
      {{"--version"}, Command::kVersion, "", std::nullopt, false},
      {{"jobs"}, Command::kJobs, "", std::nullopt, false},
      {{"run", "card-gift"}, Command::kRun, "card-gift", std::nullopt, false},
      {{"run", "card-gift", "--at", "2047-01-01 00:00"},
       Command::kRun,
       "card-gift",
       At(2047, 1, 1, 0, 0),
       false},
      {{"run", "--at=2047-02-01 08:00", "--force", "fish-rank-monthly"},
       Command::kRun,
       "fish-rank-monthly",
       At(2047, 2, 1, 8, 0),
       true},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.args);
    // ASSERT rather than EXPECT: the lines below dereference got, which holds no command after a
    // failure.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->job, c.job);
    // Compares optionals, so a row with std::nullopt also proves that no firing was made up when
    // --at is absent.
    EXPECT_EQ(got->at, c.at);
    EXPECT_EQ(got->force, c.force);
  }
}

TEST(CliTest, GiftCommands) {
  const struct {
    std::vector<std::string> args;
    Command::Kind kind;
    std::string month;
    int64_t user;
    bool given;
  } cases[] = {
      {{"gifts", "pending"}, Command::kGiftsPending, "", 0, false},
      {{"gifts", "pending", "--month", "204701"}, Command::kGiftsPending, "204701", 0, false},
      {{"gifts", "settle", "10086", "--month", "204701", "--given"},
       Command::kGiftsSettle, "204701", 10086, true},
      {{"gifts", "settle", "--not-given", "--month", "204612", "7"},
       Command::kGiftsSettle, "204612", 7, false},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.args);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->month, c.month);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->given, c.given);
  }
  // Apart from the missing or unknown verb, each row breaks one rule: a month without value, in
  // the wrong form or with number 13, an outcome given to pending, one of the three parts of
  // settle left out, two outcomes, a sign before USER, two users, or a number of 20 digits where
  // 18 are allowed.
  const std::vector<std::string> bad[] = {
      {"gifts"},
      {"gifts", "list"},
      {"gifts", "pending", "--month"},
      {"gifts", "pending", "--month", "2047-01"},
      {"gifts", "pending", "--month", "204713"},
      {"gifts", "pending", "--given"},
      {"gifts", "settle", "10086", "--month", "204701"},
      {"gifts", "settle", "10086", "--given"},
      {"gifts", "settle", "--month", "204701", "--given"},
      {"gifts", "settle", "10086", "--month", "204701", "--given", "--not-given"},
      {"gifts", "settle", "-5", "--month", "204701", "--given"},
      {"gifts", "settle", "1", "2", "--month", "204701", "--given"},
      {"gifts", "settle", "99999999999999999999", "--month", "204701", "--given"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseArgs(args).ok()) << ::testing::PrintToString(args);
  }
}

TEST(CliTest, CheckCommand) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> document;
  } cases[] = {
      {{"check"}, std::nullopt},
      {{"check", "new.yaml"}, "new.yaml"},
      {{"check", "-"}, "-"},
      {{"check", "./-x.yaml"}, "./-x.yaml"},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.args);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->kind, Command::kCheck);
    EXPECT_EQ(got->document, c.document);
  }
  // "-x.yaml" is refused here while "./-x.yaml" passes above: only the first character decides
  // whether a word is taken for an option.
  const std::vector<std::string> bad[] = {
      {"check", "a.yaml", "b.yaml"},
      {"check", "--all"},
      {"check", "-x.yaml"},
      {"check", ""},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseArgs(args).ok()) << ::testing::PrintToString(args);
  }
}

TEST(CliTest, UsageErrors) {
  using V = std::vector<std::string>;
  // The --at rows fail at different stages. "2047-01-01" has 10 bytes instead of 16, and the
  // full-width digits take three bytes each in UTF-8, so both fail on length; the "T" fails on the
  // separator; month 13, February 30 and hour 24 match the form and have to be refused as dates.
  const V cases[] = {
      {"serve"},
      {"--verbose"},
      {"run"},
      {"run", "a", "b"},
      {"run", "card-gift", "--at"},
      {"run", "card-gift", "--at", "2047-01-01"},
      {"run", "card-gift", "--at", "2047-13-01 00:00"},
      {"run", "card-gift", "--at", "2047-02-30 00:00"},
      {"run", "card-gift", "--at", "2047-01-01 24:00"},
      {"run", "card-gift", "--at", "2047-01-01T00:00"},
      {"run", "card-gift", "--at", "２０４７-01-01 00:00"},
      {"run", "card-gift", "--now"},
      {"jobs", "extra"},
  };
  for (const auto& args : cases) {
    auto got = ParseArgs(args);
    EXPECT_FALSE(got.ok()) << ::testing::PrintToString(args);
  }
  // The message has to show the wanted form, since the operator sees it when a time is mistyped.
  EXPECT_NE(ParseArgs({"run", "x", "--at", "tomorrow"}).error().text().find("YYYY-MM-DD HH:MM"),
            std::string::npos);
}

}  // namespace
}  // namespace crontab::cmd
