// Value's numeric views, map lookup and readable rendering.
#include "gsdkclient/hprose/io/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace crontab::hprose {
namespace {

// Integers are normalised by value, so 5 built from an unsigned type is kInt and equal numbers of
// different widths compare equal. Text and bytes holding the same single byte still differ,
// because the kind is part of equality.
TEST(ValueTest, IntegersKeepTheirSignedKindWhenTheyFit) {
  EXPECT_EQ(Value(std::uint64_t{5}).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).kind(), Value::Kind::kUint);
  EXPECT_EQ(Value(std::int8_t{-1}), Value(std::int64_t{-1}));
  EXPECT_EQ(Value("x").kind(), Value::Kind::kText);
  EXPECT_EQ(Value(Bytes{'x'}).kind(), Value::Kind::kBytes);
  EXPECT_NE(Value("x"), Value(Bytes{'x'}));
}

// Each row lists a value and its three expected views. 9.3e18 lies between 2^63 and 2^64, so only
// the signed view is empty. Text "7" is not parsed, and a bool does not count as a number.
TEST(ValueTest, NumericViews) {
  const struct {
    Value v;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> d;
  } cases[] = {
      {Value(-3), -3, std::nullopt, -3.0},
      {Value(std::numeric_limits<std::uint64_t>::max()), std::nullopt,
       std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0},
      {Value(4.0), 4, 4u, 4.0},
      {Value(4.5), std::nullopt, std::nullopt, 4.5},
      {Value(9.3e18), std::nullopt, 9300000000000000000u, 9.3e18},
      {Value(-1e30), std::nullopt, std::nullopt, -1e30},
      {Value("7"), std::nullopt, std::nullopt, std::nullopt},
      {Value(true), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the rendered value to any failure message, since all rows share the same checks.
    SCOPED_TRACE(DebugString(c.v));
    EXPECT_EQ(c.v.ToInt64(), c.i64);
    EXPECT_EQ(c.v.ToUint64(), c.u64);
    EXPECT_EQ(c.v.ToDouble(), c.d);
  }
}

// The number 258 and the text "258" are separate keys in one map. ASSERT_NE comes before each
// dereference so that a failed lookup ends the test instead of reading through null.
TEST(ValueTest, FindInMapsAndObjects) {
  Value m = Value::MakeMap({{Value(258), Value(3000)}, {Value("258"), Value("text key")}});
  ASSERT_NE(m.Find(Value(258)), nullptr);
  EXPECT_EQ(*m.Find(Value(258)), Value(3000));
  ASSERT_NE(m.Find("258"), nullptr);
  EXPECT_EQ(*m.Find("258"), Value("text key"));
  EXPECT_EQ(m.Find(Value(259)), nullptr);
  EXPECT_EQ(Value(1).Find("x"), nullptr);

  Object o{"P", {"x"}, {Value(1)}};
  ASSERT_NE(o.Field("x"), nullptr);
  EXPECT_EQ(o.Field("y"), nullptr);
}

// Covers nesting in both key and value positions; the text key is quoted and the numeric key is
// not.
TEST(ValueTest, DebugString) {
  Value v = Value::MakeMap({{Value("a"), Value::MakeList({Value(1), Value(nullptr), Value(0.5)})},
                            {Value(2), Value(Object{"P", {"x"}, {Value(true)}})}});
  EXPECT_EQ(DebugString(v), "{\"a\": [1, null, 0.5], 2: P{x: true}}");
}

}  // namespace
}  // namespace crontab::hprose
