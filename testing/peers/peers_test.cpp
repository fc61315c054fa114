/*
 * Checks the env parser on accepted and rejected text and the pay table statement on sample
 * months, with no server running.
 */
#include "testing/peers/peers.h"

#include <gtest/gtest.h>

namespace crontab::peers {
namespace {

TEST(ParseEnvTest, ReadsKeyValueLines) {
  // The port line ends in CR LF, so GetInt reads 3306 only if the CR is removed.
  auto env = ParseEnv("# peer\nhost=127.0.0.1\nport=3306\r\n\npassword=a=b c\nempty=\n");
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(env->Get("host"), "127.0.0.1");
  EXPECT_EQ(env->GetInt("port"), 3306);
  EXPECT_EQ(env->Get("password"), "a=b c");  // only the first '=' splits
  EXPECT_TRUE(env->Has("empty"));
  EXPECT_EQ(env->Get("empty"), "");
  EXPECT_FALSE(env->Has("user"));
  EXPECT_EQ(env->GetInt("host"), 0);  // not a number
  EXPECT_EQ(Addr(*env), "127.0.0.1:3306");
}

TEST(ParseEnvTest, RejectsMalformedLines) {
  // In the third text a valid line comes first: one bad line must fail the whole parse.
  for (const char* text : {"host\n", "=value\n", "a=1\nnot a pair\n"}) {
    EXPECT_FALSE(ParseEnv(text).ok()) << text;
  }
}

TEST(PayTableTest, NamesTwoDigitYearAndMonth) {
  // Year 2000 and months below 10 check the zero padding, as in 0009.
  const struct {
    int year, month;
    const char* want;
  } cases[] = {
      {2024, 12, "CALL log.create_pay_table('2412')"},
      {2025, 1, "CALL log.create_pay_table('2501')"},
      {2000, 9, "CALL log.create_pay_table('0009')"},
  };
  for (const auto& c : cases) EXPECT_EQ(CreatePayTableSQL(c.year, c.month), c.want);
}

}  // namespace
}  // namespace crontab::peers
