/*
 * Checks the number conversions against fixed tables, and WriteInt also against Itoa, which thus
 * serves as its reference. The int64 limits recur throughout, as they are where overflow and sign
 * handling would fail first.
 */
#include "utils/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace crontab::utils {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(AtoiTest, Numbers) {
  const struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"20", 20},
      {"05", 5},
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"000000000000000000000000012", 12},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Atoi(c.in), c.want);
    // A second default tells a parsed 0 from a fallback to 0.
    EXPECT_EQ(Atoi(c.in, -99), c.want);
  }
}

TEST(AtoiTest, NotANumberGivesTheDefault) {
  // Includes the first values beyond each end of the int64 range, which must give the default and
  // not a clamped number.
  for (const char* in : {"", "12a", " 7", "7 ", "+", "-", "+-7", "--7", "0x10", "1_000", "1,000",
                         "1.5", "9223372036854775808", "-9223372036854775809",
                         "99999999999999999999", "\xd9\xa3" /* an Arabic-Indic three */}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Atoi(in), 0);
    EXPECT_EQ(Atoi(in, -99), -99);
  }
  // A string view that stops before a trailing character.
  EXPECT_EQ(Atoi(std::string_view("123x", 3)), 123);
}

TEST(ItoaTest, DecimalText) {
  const struct {
    std::int64_t in;
    const char* want;
  } cases[] = {
      {-15, "-15"},
      {0, "0"},
      {7, "7"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Itoa(c.in), c.want);
    // With 1 as the default, a failed parse of "0" would show.
    EXPECT_EQ(Atoi(Itoa(c.in), 1), c.in);
  }
}

// WriteInt against Itoa at every digit count and its borders, and over a
// spread of random values; the bytes past the text may be overwritten, the
// bytes before it never.
TEST(WriteIntTest, SameTextAsItoa) {
  std::vector<std::int64_t> values = {0, kMax, kMin, kMin + 1, kMax - 1};
  std::int64_t p = 1;
  // p is the smallest number with the given digit count: for 3 digits the values are 99, 100, 101
  // and 999. The last step leaves p at 10^18, which still fits in int64.
  for (int digits = 1; digits <= 18; ++digits, p *= 10) {
    for (std::int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937_64 rng(20240125);
  for (int i = 0; i < 20000; ++i) {
    // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted ones would nearly
    // all have 18 or 19 digits. The fixed seed makes a failure repeatable.
    auto v = static_cast<std::int64_t>(rng() >> (rng() % 64));
    values.push_back(i % 2 ? v : -v);
  }
  for (std::int64_t v : values) {
    // One guard byte in front, then exactly the room WriteInt asks for.
    char buf[1 + kWriteIntRoom];
    buf[0] = '#';
    char* end = WriteInt(buf + 1, v);
    ASSERT_EQ(std::string(buf + 1, end), Itoa(v)) << v;
    ASSERT_EQ(buf[0], '#');
  }
}

// The pairs around the switch of form matter most: 123456 (exponent 5) stays plain and 1e6 does
// not, 0.0001 (exponent -4) stays plain and 0.00001 does not.
TEST(AppendDoubleTest, ShortestGeneralForm) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {2.5, "2.5"},
      {-0.1, "-0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-300, "1.5e-300"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace crontab::utils
