/*
 * Checks the data source text in both directions, along with the options that feed it. Several
 * tests apply options to an Opt, format its Params and parse the result, so a disagreement between
 * the option's escaping and the parser's unescaping shows up. The others run tables of texts
 * through ParseDSN and compare the settings, or check that the error leaves out the password.
 */
#include "pkg/db/dsn.h"

#include <gtest/gtest.h>

#include "pkg/db/db.h"
#include "utils/curl.h"

namespace crontab::db {
namespace {

TEST(DSNTest, FormatsTheRegistryForm) {
  EXPECT_EQ(FormatDSN("u", "p", "db.example:3306", "log", {}), "u:p@tcp(db.example:3306)/log");
  // The escaped zone must come out unchanged, and loc stands before parseTime because the
  // parameters are in key order.
  EXPECT_EQ(FormatDSN("u", "p", "h:1", "log", {{"loc", "Asia%2FShanghai"}, {"parseTime", "True"}}),
            "u:p@tcp(h:1)/log?loc=Asia%2FShanghai&parseTime=True");
}

TEST(DSNTest, TheServiceOptionsGiveParseTimeAndShanghai) {
  Opt o;
  for (const Option& opt : {WithMaxCons(10), WithMaxIdle(3), WithDB({"log"}),
                            WithParam("parseTime", "True"), TimeZone("Asia/Shanghai")}) {
    opt(o);
  }
  EXPECT_EQ(o.MaxCons, 10);
  EXPECT_EQ(o.MaxIdle, 3);
  EXPECT_EQ(o.DB, std::vector<std::string>{"log"});
  // The option stores the zone already escaped, as FormatDSN adds values untouched; after parsing,
  // loc is the plain name again.
  EXPECT_EQ(o.Params.at("loc"), "Asia%2FShanghai");
  auto s = ParseDSN(FormatDSN("u", "p", "10.0.0.5:3307", "log", o.Params));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->parse_time);
  EXPECT_EQ(s->loc, "Asia/Shanghai");
  EXPECT_EQ(s->host, "10.0.0.5");
  EXPECT_EQ(s->port, 3307u);
  EXPECT_EQ(s->db, "log");
}

TEST(DSNTest, ParsesAddressesAndAwkwardPasswords) {
  // The rows cover an empty password, an address without a port, an empty address, a password full
  // of separators, a bracketed IPv6 host that loses its brackets, and an empty database name.
  const struct {
    const char* dsn;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* db;
  } cases[] = {
      {"root:secret@tcp(127.0.0.1:3306)/h5sdk", "root", "secret", "127.0.0.1", 3306, "h5sdk"},
      {"root:@tcp(db.local)/log", "root", "", "db.local", 3306, "log"},
      {"root:pw@tcp()/log", "root", "pw", "127.0.0.1", 3306, "log"},
      {"u:p:a@s/s?x@tcp(h:1)/d", "u", "p:a@s/s?x", "h", 1, "d"},
      {"u:p@tcp([::1]:3310)/d", "u", "p", "::1", 3310, "d"},
      {"u:p@tcp(h:1)/", "u", "p", "h", 1, ""},
  };
  for (const auto& c : cases) {
    auto s = ParseDSN(c.dsn);
    // ASSERT leaves the test at once, so the lines below do not read settings from a failed
    // result.
    ASSERT_TRUE(s.ok()) << c.dsn << ": " << s.error().text();
    EXPECT_EQ(s->user, c.user) << c.dsn;
    EXPECT_EQ(s->password, c.password) << c.dsn;
    EXPECT_EQ(s->host, c.host) << c.dsn;
    EXPECT_EQ(s->port, c.port) << c.dsn;
    EXPECT_EQ(s->db, c.db) << c.dsn;
    EXPECT_FALSE(s->parse_time);
    EXPECT_EQ(s->loc, "UTC");
  }
}

TEST(DSNTest, ReadsParameters) {
  auto s = ParseDSN(
      "u:p@tcp(h:1)/d?parseTime=1&loc=Local&charset=utf8mb4,utf8&timeout=1500ms&readTimeout=1m&"
      "writeTimeout=2s");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->parse_time);
  // "Local" resolves to the zone of the machine running the test, so no fixed name can be
  // expected.
  EXPECT_FALSE(s->loc.empty());
  EXPECT_EQ(s->charset, "utf8mb4");
  // 1500ms is 1.5 seconds, which becomes 2; the 1m below becomes 60.
  EXPECT_EQ(s->connect_timeout_s, 2);  // rounded up
  EXPECT_EQ(s->read_timeout_s, 60);
  EXPECT_EQ(s->write_timeout_s, 2);
}

// Every connection has time limits: a data source name without them (or
// with 0) gets the defaults, and WithTimeouts sets or removes them.
TEST(DSNTest, TimeLimitsDefaultWhenUnsetOrZero) {
  // The expected numbers are written out instead of taken from the constants, so changing a
  // default limit fails here until the table is changed too.
  const struct {
    std::vector<Option> options;
    int connect, read, write;
  } cases[] = {
      {{}, 5, 30, 30},
      {{WithParam("timeout", "0"), WithParam("readTimeout", "0s")}, 5, 30, 30},
      {{WithTimeouts(2, 7, 0)}, 2, 7, 30},
      // An earlier Init's limits do not leak into a section that sets none.
      {{WithTimeouts(2, 7, 9), WithTimeouts(0, -1, 0)}, 5, 30, 30},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets a fresh Opt, while the options within a case act on the same one in order. In
    // the last case the second WithTimeouts therefore clears 2, 7 and 9, with -1 acting like 0.
    Opt o;
    for (const Option& opt : cases[i].options) opt(o);
    auto s = ParseDSN(FormatDSN("u", "p", "h:1", "d", o.Params));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->connect_timeout_s, cases[i].connect) << "case " << i;
    EXPECT_EQ(s->read_timeout_s, cases[i].read) << "case " << i;
    EXPECT_EQ(s->write_timeout_s, cases[i].write) << "case " << i;
  }
}

TEST(DSNTest, RejectsBadShapesAndParametersWithoutShowingThePassword) {
  // The first four fail on the overall shape, the fifth on its port, and the rest in the
  // parameters. "%zz" fails while being unescaped, before any zone lookup, and "novalue" for want
  // of an '='.
  const char* cases[] = {
      "no-at-sign",
      "u:topsecret@unix(/tmp/sock)/d",
      "u:topsecret@tcp(h:1",
      "u:topsecret@tcp(h:1)d",
      "u:topsecret@tcp(h:port)/d",
      "u:topsecret@tcp(h:1)/d?parseTime=maybe",
      "u:topsecret@tcp(h:1)/d?loc=Mars%2FOlympus",
      "u:topsecret@tcp(h:1)/d?loc=%zz",
      "u:topsecret@tcp(h:1)/d?sql_mode='x'",
      "u:topsecret@tcp(h:1)/d?charset=utf8;drop",
      "u:topsecret@tcp(h:1)/d?timeout=5parsecs",
      "u:topsecret@tcp(h:1)/d?novalue",
  };
  for (const char* dsn : cases) {
    auto s = ParseDSN(dsn);
    ASSERT_FALSE(s.ok()) << dsn;
    // The message is searched for the password used in the texts above, since errors may end up in
    // logs.
    EXPECT_EQ(s.error().text().find("topsecret"), std::string::npos) << s.error().text();
  }
}

// Each row is checked both ways. A blank becomes '+', the marks in "-_.~" stay as they are, and
// the Chinese text is escaped byte by byte, three bytes per character.
TEST(QueryEscapeTest, RoundTrips) {
  const struct {
    const char* raw;
    const char* escaped;
  } cases[] = {
      {"Asia/Shanghai", "Asia%2FShanghai"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"-_.~", "-_.~"},
      {"上海", "%E4%B8%8A%E6%B5%B7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::QueryEscape(c.raw), c.escaped);
    auto back = QueryUnescape(c.escaped);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.raw);
  }
  // These lack both digits, lack the second digit, and have a first digit that is not hex.
  EXPECT_FALSE(QueryUnescape("%").ok());
  EXPECT_FALSE(QueryUnescape("%4").ok());
  EXPECT_FALSE(QueryUnescape("%g0").ok());
}

}  // namespace
}  // namespace crontab::db
