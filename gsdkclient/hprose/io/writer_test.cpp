// The writer's canonical forms, checked against bytes written by hand from the
// format description.
#include "gsdkclient/hprose/io/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/io/codec.h"

namespace crontab::hprose {
namespace {

std::string Written(const auto& fn, bool simple = true) {
  Writer w(simple);
  fn(w);
  return w.data();
}

TEST(WriterTest, IntegersByValue) {
  const struct {
    std::int64_t in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "i10;"},
      {-1, "i-1;"},
      {258, "i258;"},
      {2147483647, "i2147483647;"},
      {-2147483648LL, "i-2147483648;"},
      {2147483648LL, "l2147483648;"},
      {-2147483649LL, "l-2147483649;"},
      {1LL << 40, "l1099511627776;"},
      {std::numeric_limits<std::int64_t>::max(), "l9223372036854775807;"},
      {std::numeric_limits<std::int64_t>::min(), "l-9223372036854775808;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](Writer& w) { w.WriteInt(c.in); }), c.want) << c.in;
  }
  // Unsigned values: small ones like signed ones, above the signed range as `l`.
  EXPECT_EQ(Written([](Writer& w) { w.WriteUint(7); }), "7");
  EXPECT_EQ(Written([](Writer& w) { w.WriteUint(4294967295U); }), "l4294967295;");
  EXPECT_EQ(Written([](Writer& w) { w.WriteUint(std::numeric_limits<std::uint64_t>::max()); }),
            "l18446744073709551615;");
  // Narrow types go by value too.
  EXPECT_EQ(Marshal(std::int8_t{-128}), "i-128;");
  EXPECT_EQ(Marshal(std::uint16_t{5}), "5");
}

TEST(WriterTest, DoublesAndSpecials) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0.5, "d0.5;"}, {3.14, "d3.14;"},    {-2.0, "d-2;"},   {1e20, "d1e+20;"},
      {0.1, "d0.1;"}, {std::nan(""), "N"}, {HUGE_VAL, "I+"}, {-HUGE_VAL, "I-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](Writer& w) { w.WriteDouble(c.in); }), c.want) << c.in;
  }
  EXPECT_EQ(Marshal(true), "t");
  EXPECT_EQ(Marshal(false), "f");
  EXPECT_EQ(Written([](Writer& w) { w.WriteNull(); }), "n");
}

TEST(WriterTest, TextLengthInUtf16Units) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "e"},
      {"x", "ux"},
      {"\xC3\xA9", "u\xC3\xA9"},  // é: one unit
      {"中", "u中"},              // three UTF-8 bytes, one unit
      {"ok", "s2\"ok\""},
      {"hello", "s5\"hello\""},
      {"中文", "s2\"中文\""},
      {"\xF0\x9F\x98\x80", "s2\"\xF0\x9F\x98\x80\""},  // 😀: a surrogate pair
      {"a\xF0\x9F\x98\x80", "s3\"a\xF0\x9F\x98\x80\""},
      {"say \"hi\"", "s8\"say \"hi\"\""},  // quotes inside need no escape
      // Not valid UTF-8: written as bytes so the length stays true.
      {"\xFF\xFE", "b2\"\xFF\xFE\""},
      {"a\xE4\xB8", "b3\"a\xE4\xB8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](Writer& w) { w.WriteString(c.in); }), c.want) << c.in;
  }
}

TEST(WriterTest, BytesAndDates) {
  EXPECT_EQ(Written([](Writer& w) { w.WriteBytes(std::string_view("abc")); }), "b3\"abc\"");
  EXPECT_EQ(Written([](Writer& w) { w.WriteBytes(std::string_view()); }), "b\"\"");

  const struct {
    DateTime in;
    std::string_view want;
  } cases[] = {
      {{DateTime::Kind::kDateTime, 2024, 1, 25, 8, 0, 0, 42'000'000, true},
       "D20240125T080000.042Z"},
      {{DateTime::Kind::kDateTime, 2024, 1, 25, 8, 0, 0, 0, false}, "D20240125T080000;"},
      {{DateTime::Kind::kDateTime, 999, 12, 31, 23, 59, 59, 123'456'000, true},
       "D09991231T235959.123456Z"},
      {{DateTime::Kind::kDate, 2024, 2, 29, 0, 0, 0, 0, false}, "D20240229;"},
      {{DateTime::Kind::kTime, 0, 0, 0, 7, 5, 3, 1, true}, "T070503.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](Writer& w) { w.WriteDateTime(c.in); }), c.want);
  }
}

TEST(WriterTest, ContainersAndValues) {
  EXPECT_EQ(Marshal(std::vector<int>{1, 2}), "a2{12}");
  EXPECT_EQ(Marshal(std::vector<int>{}), "a{}");
  EXPECT_EQ(Marshal(std::map<int, std::int64_t>{{258, 3000}}), "m1{i258;i3000;}");
  EXPECT_EQ(Marshal(std::map<int, int>{}), "m{}");

  Object o{"Point", {"x", "y"}, {Value(1), Value(-2.5)}};
  Value v = Value::MakeMap({
      {Value("list"), Value::MakeList({Value(nullptr), Value(true), Value(Bytes{'z'})})},
      {Value(7), Value(o)},
      {Value(std::numeric_limits<std::uint64_t>::max()), Value(o)},
  });
  EXPECT_EQ(Marshal(v),
            "m3{s4\"list\"a3{ntb1\"z\"}7c5\"Point\"2{uxuy}o0{1d-2.5;}"
            "l18446744073709551615;o0{1d-2.5;}}");
}

TEST(WriterTest, ReferencesAndSlotsOutsideSimpleMode) {
  auto write = [](Writer& w) {
    w.WriteListHeader(4);                     // slot 0
    w.WriteString("hello");                   // slot 1
    w.WriteString("hello");                   // r1;
    w.WriteString("x");                       // `u`: no slot
    w.WriteBytes(std::string_view("hello"));  // slot 2: bytes are never shared with text
    w.WriteListEnd();
    w.Write(std::vector<DateTime>{DateTime{}});  // slots 3 and 4
    w.WriteString("again");                      // slot 5
    w.WriteString("again");
  };
  EXPECT_EQ(Written(write, false),
            "a4{s5\"hello\"r1;uxb5\"hello\"}a1{D19700101T000000Z}s5\"again\"r5;");
  // Simple mode: no references at all.
  EXPECT_EQ(Written(write, true),
            "a4{s5\"hello\"s5\"hello\"uxb5\"hello\"}a1{D19700101T000000Z}s5\"again\"s5\"again\"");
}

TEST(WriterTest, ClassDefinitionsOncePerClassAndFieldNamesTakeSlots) {
  Object point{"Point", {"x", "yy"}, {Value(1), Value(2)}};
  Writer w(/*simple=*/false);
  w.WriteValue(Value::MakeList({Value(point), Value(point)}));
  w.WriteString("yy");  // slots: list 0, "yy" 1 ("x" is `u`), objects 2 and 3
  EXPECT_EQ(w.data(), "a2{c5\"Point\"2{uxs2\"yy\"}o0{12}o0{12}}r1;");

  // Reset forgets both the slots and the classes.
  w.Reset();
  w.buffer().clear();
  w.WriteValue(Value(point));
  w.WriteString("yy");
  EXPECT_EQ(w.data(), "c5\"Point\"2{uxs2\"yy\"}o0{12}r0;");

  // A class with the same name but other fields is a new class.
  Object other{"Point", {"x"}, {Value(3)}};
  w.WriteValue(Value(other));
  EXPECT_EQ(w.data().substr(w.data().size() - 19), "c5\"Point\"1{ux}o1{3}");
}

TEST(WriterTest, TakeAndClear) {
  Writer w(false);
  w.WriteString("ab");
  std::string out = w.Take();
  EXPECT_EQ(out, "s2\"ab\"");
  EXPECT_TRUE(w.data().empty());
  w.WriteString("ab");  // the table survives Take()
  EXPECT_EQ(w.data(), "r0;");
  w.Clear();
  w.WriteString("ab");
  EXPECT_EQ(w.data(), "s2\"ab\"");
}

TEST(WriterTest, Utf16LengthOfTexts) {
  EXPECT_EQ(Utf16Length(""), 0);
  EXPECT_EQ(Utf16Length("abc"), 3);
  EXPECT_EQ(Utf16Length("中文😀"), 4);
  EXPECT_EQ(Utf16Length("\x80"), -1);          // a stray continuation byte
  EXPECT_EQ(Utf16Length("\xC0\x80"), -1);      // an over-long lead
  EXPECT_EQ(Utf16Length("\xF5\x80\x80\x80"), -1);  // beyond U+10FFFF
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98"), -1);  // cut short
}

}  // namespace
}  // namespace crontab::hprose
