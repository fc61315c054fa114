#include "pkg/ctime/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/ctime/zone.h"

namespace crontab::ctime {
namespace {

// A zone file written by hand from RFC 8536: a minimal version 1 block, then
// the version 2 block with 64-bit times and the footer. The fields are open,
// so that a case can break one of them.
struct File {
  char version = '2';
  std::uint32_t isut = 0, isstd = 0, leap = 0;
  std::vector<std::int64_t> at = {-2000000000, 1000000000};
  std::vector<std::uint8_t> index = {1, 2};
  struct Type {
    std::int32_t utoff;
    std::uint8_t isdst, desig;
  };
  std::vector<Type> types = {{3600, 0, 0}, {7200, 1, 4}, {3600, 0, 0}};
  std::string chars = std::string("AAA\0BBB\0", 8);
  std::string footer = "\nAAA-1BBB,M3.5.0,M10.5.0/3\n";

  static void Be(std::string& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static void Header(std::string& out, char version, std::uint32_t isut, std::uint32_t isstd,
                     std::uint32_t leap, std::uint32_t time, std::uint32_t type,
                     std::uint32_t chars) {
    out += "TZif";
    out.push_back(version);
    out.append(15, '\0');
    for (std::uint32_t n : {isut, isstd, leap, time, type, chars}) Be(out, n, 4);
  }
  std::string Bytes() const {
    std::string out;
    // Version 1 block: no transition, one type (UTC), one character.
    Header(out, version, 0, 0, 0, 0, 1, 1);
    Be(out, 0, 4);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    Header(out, version, isut, isstd, leap, static_cast<std::uint32_t>(at.size()),
           static_cast<std::uint32_t>(types.size()), static_cast<std::uint32_t>(chars.size()));
    for (std::int64_t t : at) Be(out, static_cast<std::uint64_t>(t), 8);
    for (std::uint8_t i : index) out.push_back(static_cast<char>(i));
    for (const Type& t : types) {
      Be(out, static_cast<std::uint32_t>(t.utoff), 4);
      out.push_back(static_cast<char>(t.isdst));
      out.push_back(static_cast<char>(t.desig));
    }
    out += chars;
    for (std::uint32_t i = 0; i < leap; ++i) Be(out, 0, 8), Be(out, 1, 4);  // time, correction
    out.append(isstd + isut, '\0');
    out += footer;
    return out;
  }
};

TEST(RulesTest, HandWrittenFile) {
  Result<ZoneRules> z = ParseTZif(File().Bytes(), "hand");
  ASSERT_TRUE(z.ok()) << z.error().text();
  const struct {
    std::int64_t at;
    Period want;
  } cases[] = {
      // Before the table: type 0.
      {-3000000000, {kBeginningOfTime, -2000000000, 3600}},
      {-2000000000, {-2000000000, 1000000000, 7200}},
      {999999999, {-2000000000, 1000000000, 7200}},
      // After the table, the footer: 2001-09-09 01:46:40 UTC is summer time,
      // which ends 2001-10-28 01:00 UTC; the period opens at the table's end.
      {1000000000, {1000000000, 1004230800, 7200}},
      // 2002-01-01: winter, from 2001-10-28 to 2002-03-31 01:00 UTC.
      {1009843200, {1004230800, 1017536400, 3600}},
      // 2100-07-01: summer, 2100-03-28 01:00 to 2100-10-31 01:00 UTC.
      {4118083200, {4109878800, 4128627600, 7200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const Period p = z->PeriodAt(c.at);
    EXPECT_EQ(p.begin, c.want.begin);
    EXPECT_EQ(p.end, c.want.end);
    EXPECT_EQ(p.offset, c.want.offset);
  }

  // Version 1: the 32-bit block alone, no footer; the last type holds on.
  std::string v1;
  File::Header(v1, '\0', 0, 0, 0, 1, 2, 4);
  File::Be(v1, static_cast<std::uint32_t>(-1000), 4);
  v1.push_back(1);
  File::Be(v1, 0, 4), v1 += std::string("\0\0", 2);
  File::Be(v1, 19800, 4), v1 += std::string("\0\2", 2);
  v1 += std::string("A\0B\0", 4);
  Result<ZoneRules> old = ParseTZif(v1, "v1");
  ASSERT_TRUE(old.ok()) << old.error().text();
  EXPECT_EQ(old->PeriodAt(-1001).offset, 0);
  EXPECT_EQ(old->PeriodAt(4000000000).offset, 19800);
  EXPECT_FALSE(old->rule.has_value());

  // An empty footer: no rule, the table's last offset holds on.
  File f;
  f.footer = "\n\n";
  Result<ZoneRules> bare = ParseTZif(f.Bytes(), "bare");
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_EQ(bare->PeriodAt(4118083200).offset, 3600);
}

// Every break of the format is refused whole, with what is wrong.
TEST(RulesTest, BrokenFilesAreRefused) {
  const struct {
    const char* name;
    void (*mutate)(File&);
    const char* want;  // a piece of the error
  } cases[] = {
      {"version", [](File& f) { f.version = '1'; }, "unknown version"},
      {"type index", [](File& f) { f.index[1] = 3; }, "transition type out of range"},
      {"order", [](File& f) { f.at[1] = f.at[0]; }, "transitions out of order"},
      {"offset", [](File& f) { f.types[1].utoff = 93600; }, "offset out of range"},
      {"offset min", [](File& f) { f.types[1].utoff = std::numeric_limits<std::int32_t>::min(); },
       "offset out of range"},
      {"designation", [](File& f) { f.types[1].desig = 8; }, "designation index out of range"},
      {"no types",
       [](File& f) {
         f.types.clear();
         f.index = {0, 0};
       },
       "no local time type"},
      {"no characters", [](File& f) { f.chars.clear(); }, "no designation characters"},
      {"leap seconds", [](File& f) { f.leap = 1; }, "leap seconds are not supported"},
      {"indicators", [](File& f) { f.isstd = 2; }, "indicator counts"},
      {"no footer", [](File& f) { f.footer.clear(); }, "no footer"},
      {"footer open", [](File& f) { f.footer = "\nAAA-1"; }, "no footer"},
      {"footer twice", [](File& f) { f.footer = "\nAAA-1\nBBB-2\n"; }, "text after the footer"},
      {"footer rule", [](File& f) { f.footer = "\nAAA-1BBB,M3.5.0\n"; }, "no valid end date"},
      {"footer name", [](File& f) { f.footer = "\nA-1\n"; }, "no standard zone name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f;
    c.mutate(f);
    Result<ZoneRules> z = ParseTZif(f.Bytes(), "bad");
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().code(), ErrorCode::kInvalidInput);
    EXPECT_NE(z.error().text().find(c.want), std::string::npos) << z.error().text();
    EXPECT_EQ(z.error().text().rfind("zone file bad: ", 0), 0u) << z.error().text();
  }
  // Counts that claim more than the file holds.
  File huge;
  std::string bytes = huge.Bytes();
  // The second header follows the first (44 bytes) and its block (7 bytes);
  // its timecnt is the fourth count: 0x7f000002.
  bytes[44 + 7 + 20 + 12] = '\x7f';
  EXPECT_FALSE(ParseTZif(bytes, "bad").ok());
}

// A real zone file cut at every length is refused, never read past its end.
TEST(RulesTest, EveryTruncationIsRefused) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  ASSERT_GT(bytes.size(), 1000u);
  ASSERT_TRUE(ParseTZif(bytes, "Europe/Berlin").ok());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string cut = bytes.substr(0, n);  // a copy: ASan sees a read past it
    ASSERT_FALSE(ParseTZif(cut, "cut").ok()) << n;
  }
}

// The far ends of time: no overflow, and each instant lies in its period.
TEST(RulesTest, FarInstants) {
  Result<ZoneRules> berlin = RulesFromPosix("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(berlin.ok());
  Result<ZoneRules> file = ParseTZif(File().Bytes(), "hand");
  ASSERT_TRUE(file.ok());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const ZoneRules* z : {&*berlin, &*file}) {
    for (std::int64_t u : {kMin, kMin + 1, -(std::int64_t{1} << 52) - 1, std::int64_t{0},
                           (std::int64_t{1} << 52) + 1, kMax - 1, kMax}) {
      SCOPED_TRACE(u);
      const Period p = z->PeriodAt(u);
      EXPECT_LE(p.begin, u);
      EXPECT_TRUE(u < p.end || p.end == kEndOfTime);
    }
  }
  Result<Zone> zone = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(zone.ok());
  for (std::int64_t local : {kMin, kMax, std::int64_t{0}}) {
    (void)zone->FromLocalSeconds(local);
    (void)zone->ToCivil(local / 2, 0);
  }
}

}  // namespace
}  // namespace crontab::ctime
