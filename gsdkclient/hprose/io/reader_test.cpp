// The reader against bytes written by hand from the format description: every
// form, the conversions into typed targets, references, classes, the modes,
// and malformed input.
#include "gsdkclient/hprose/io/reader.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsdkclient/hprose/io/codec.h"
#include "testing/memory.h"

namespace crontab::hprose {
namespace {

template <typename T>
T ReadOk(std::string_view wire) {
  T out{};
  Error err = Unmarshal(wire, out);
  EXPECT_FALSE(err) << wire << ": " << err.text();
  return out;
}

Value ReadValueOk(std::string_view wire, bool json = false) {
  Reader r(wire, false, json);
  Result<Value> v = r.ReadValue();
  EXPECT_TRUE(v.ok()) << wire << ": " << v.error().text();
  EXPECT_TRUE(r.AtEnd()) << wire;
  return v.ok() ? *v : Value();
}

TEST(ReaderTest, IntegersIntoInt64WithConversions) {
  const struct {
    std::string_view wire;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"9", 9},
      {"i10;", 10},
      {"i-15;", -15},
      {"i2147483647;", 2147483647},
      {"i-2147483648;", -2147483648LL},
      {"l2147483648;", 2147483648LL},
      {"l4294967296;", 4294967296LL},
      {"l9223372036854775807;", std::numeric_limits<std::int64_t>::max()},
      {"l-9223372036854775808;", std::numeric_limits<std::int64_t>::min()},
      {"i+7;", 7},
      {"d3.9;", 3},
      {"d-3.9;", -3},
      {"s3\"-42\"", -42},
      {"u5", 5},
      {"s3\"1e3\"", 1000},
      {"e", 0},
      {"n", 0},
      {"t", 1},
      {"f", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadOk<std::int64_t>(c.wire), c.want) << c.wire;
  }
}

TEST(ReaderTest, IntegerRangeChecksPerTargetType) {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  EXPECT_FALSE(Unmarshal("i-128;", i8));
  EXPECT_EQ(i8, -128);
  EXPECT_TRUE(Unmarshal("i128;", i8));
  EXPECT_FALSE(Unmarshal("i255;", u8));
  EXPECT_TRUE(Unmarshal("i256;", u8));
  EXPECT_TRUE(Unmarshal("i-1;", u8));
  EXPECT_TRUE(Unmarshal("l2147483648;", i32));
  EXPECT_FALSE(Unmarshal("l4294967295;", u32));
  EXPECT_EQ(u32, 4294967295U);
  EXPECT_TRUE(Unmarshal("i-1;", u32));
  EXPECT_TRUE(Unmarshal("l9223372036854775808;", i64));
  EXPECT_FALSE(Unmarshal("l18446744073709551615;", u64));
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(Unmarshal("l18446744073709551616;", u64));
  EXPECT_TRUE(Unmarshal("d1e30;", i64));
  EXPECT_TRUE(Unmarshal("N", i64));
  EXPECT_TRUE(Unmarshal("d-1;", u64));
  Error err = Unmarshal("i300;", i8);
  EXPECT_EQ(err.text(), "hprose: number out of range of its target at offset 5");
}

// Integer bodies on both sides of the short form the reader takes quickly (an
// optional minus, 1 to 18 digits, ';'): read typed, untyped and skipped, they
// must all agree.
TEST(ReaderTest, IntegerBodiesAroundTheShortForm) {
  const struct {
    std::string_view wire;
    std::optional<std::int64_t> want;  // nothing: every read fails
    std::string_view error;            // part of the error text
  } cases[] = {
      {"i0;", 0, ""},
      {"i-0;", 0, ""},
      {"i007;", 7, ""},
      {"i-007;", -7, ""},
      {"i+7;", 7, ""},
      {"l999999999999999999;", 999999999999999999LL, ""},     // 18 digits
      {"l-999999999999999999;", -999999999999999999LL, ""},  // 18 digits
      {"l1000000000000000000;", 1000000000000000000LL, ""},   // 19 digits
      {"l-1000000000000000000;", -1000000000000000000LL, ""},
      {"l0000000000000000001;", 1, ""},
      {"l9223372036854775807;", std::numeric_limits<std::int64_t>::max(), ""},
      {"l-9223372036854775808;", std::numeric_limits<std::int64_t>::min(), ""},
      {"i;", std::nullopt, "bad integer"},
      {"i-;", std::nullopt, "bad integer"},
      {"i+;", std::nullopt, "bad integer"},
      {"i--1;", std::nullopt, "bad integer"},
      {"i+-1;", std::nullopt, "bad integer"},
      {"i1-;", std::nullopt, "bad integer"},
      {"i 1;", std::nullopt, "bad integer"},
      {"i1x;", std::nullopt, "bad integer"},
      {"i1", std::nullopt, "unexpected end of data"},
      {"i-", std::nullopt, "unexpected end of data"},
      {"i", std::nullopt, "unexpected end of data"},
      {"i12}", std::nullopt, "unexpected end of data"},
      {"l123456789012345678", std::nullopt, "unexpected end of data"},
  };
  for (const auto& c : cases) {
    std::int64_t typed = 0;
    Error typed_err = Unmarshal(c.wire, typed);
    Reader r(c.wire);
    Result<Value> untyped = r.ReadValue();
    Reader s(c.wire);
    Error skip_err = s.Skip();
    if (c.want) {
      EXPECT_FALSE(typed_err) << c.wire << ": " << typed_err.text();
      EXPECT_EQ(typed, *c.want) << c.wire;
      ASSERT_TRUE(untyped.ok()) << c.wire << ": " << untyped.error().text();
      EXPECT_EQ(*untyped, Value(*c.want)) << c.wire;
      EXPECT_FALSE(skip_err) << c.wire << ": " << skip_err.text();
      EXPECT_TRUE(s.AtEnd()) << c.wire;
      continue;
    }
    EXPECT_NE(typed_err.text().find(c.error), std::string::npos)
        << c.wire << " gave " << typed_err.text();
    ASSERT_FALSE(untyped.ok()) << c.wire;
    EXPECT_NE(untyped.error().text().find(c.error), std::string::npos)
        << c.wire << " gave " << untyped.error().text();
    EXPECT_TRUE(skip_err) << c.wire;
  }
  // Beyond the signed range: out of range for an int64, a number untyped.
  std::int64_t i64 = 0;
  EXPECT_TRUE(Unmarshal("l9223372036854775808;", i64));
  EXPECT_TRUE(Unmarshal("l-9223372036854775809;", i64));
  EXPECT_TRUE(Unmarshal("l9999999999999999999;", i64));
  EXPECT_EQ(ReadValueOk("l9223372036854775808;"), Value(std::uint64_t{9223372036854775808ULL}));
  EXPECT_EQ(ReadValueOk("l9999999999999999999;"), Value(std::uint64_t{9999999999999999999ULL}));
  EXPECT_EQ(ReadValueOk("l-9223372036854775809;"), Value(-9223372036854775809.0));
}

TEST(ReaderTest, DoublesBoolsAndTexts) {
  EXPECT_EQ(ReadOk<double>("d0.5;"), 0.5);
  EXPECT_EQ(ReadOk<double>("d1e+20;"), 1e20);
  EXPECT_EQ(ReadOk<double>("i-3;"), -3.0);
  EXPECT_EQ(ReadOk<double>("l18446744073709551615;"), 18446744073709551615.0);
  EXPECT_EQ(ReadOk<double>("s4\"2.25\""), 2.25);
  EXPECT_EQ(ReadOk<double>("I+"), HUGE_VAL);
  EXPECT_EQ(ReadOk<double>("I-"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(ReadOk<double>("N")));
  EXPECT_EQ(ReadOk<float>("d0.25;"), 0.25f);

  const struct {
    std::string_view wire;
    bool want;
  } bools[] = {{"t", true},  {"f", false},         {"e", false},          {"n", false},
               {"1", true},  {"0", false},         {"i-2;", true},        {"d0;", false},
               {"ut", true}, {"s4\"true\"", true}, {"s5\"False\"", false}};
  for (const auto& c : bools) EXPECT_EQ(ReadOk<bool>(c.wire), c.want) << c.wire;
  bool b = false;
  EXPECT_TRUE(Unmarshal("s3\"yes\"", b));

  const struct {
    std::string_view wire;
    std::string want;
  } texts[] = {
      {"s5\"hello\"", "hello"},
      {"e", ""},
      {"n", ""},
      {"ux", "x"},
      {"u中", "中"},
      {"s2\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"s3\"a\xF0\x9F\x98\x80\"", "a\xF0\x9F\x98\x80"},
      {"s4\"中文ab\"", "中文ab"},
      {"s3\"a\"b\"", "a\"b"},
      {"7", "7"},
      {"i-15;", "-15"},
      {"l18446744073709551615;", "18446744073709551615"},
      // Beyond 64 bits: the digits as written, not a double's text.
      {"l+100000000000000000000;", "100000000000000000000"},
      {"l-18446744073709551617;", "-18446744073709551617"},
      {"d0.5;", "0.5"},
      {"t", "true"},
      {"b3\"abc\"", "abc"},
      {"g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}", "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"},
  };
  for (const auto& c : texts) EXPECT_EQ(ReadOk<std::string>(c.wire), c.want) << c.wire;
}

TEST(ReaderTest, BytesAndDates) {
  EXPECT_EQ(ReadOk<Bytes>("b3\"a\"c\""), (Bytes{'a', '"', 'c'}));
  EXPECT_EQ(ReadOk<Bytes>("b\"\""), Bytes{});
  EXPECT_EQ(ReadOk<Bytes>("e"), Bytes{});
  EXPECT_EQ(ReadOk<Bytes>("s2\"hi\""), (Bytes{'h', 'i'}));

  using K = DateTime::Kind;
  const struct {
    std::string_view wire;
    DateTime want;
  } dates[] = {
      {"D20240125T080000.042Z", {K::kDateTime, 2024, 1, 25, 8, 0, 0, 42'000'000, true}},
      {"D20240125T080000;", {K::kDateTime, 2024, 1, 25, 8, 0, 0, 0, false}},
      {"D20240125T080000.000123Z", {K::kDateTime, 2024, 1, 25, 8, 0, 0, 123'000, true}},
      {"D20240125T080000.123456789;", {K::kDateTime, 2024, 1, 25, 8, 0, 0, 123'456'789, false}},
      {"D20240229Z", {K::kDate, 2024, 2, 29, 0, 0, 0, 0, true}},
      {"T235959.5001Z", {}},  // 4 fraction digits: not a form (checked below)
      {"T235959Z", {K::kTime, 1970, 1, 1, 23, 59, 59, 0, true}},
  };
  for (const auto& c : dates) {
    DateTime got;
    Error err = Unmarshal(c.wire, got);
    if (c.wire == "T235959.5001Z") {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << c.wire << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.wire;
    // And back: the canonical form is the form read.
    EXPECT_EQ(Marshal(got), c.wire);
  }
}

TEST(ReaderTest, UntypedValuesOfEveryKind) {
  EXPECT_EQ(ReadValueOk("n"), Value());
  EXPECT_EQ(ReadValueOk("e"), Value(""));
  EXPECT_EQ(ReadValueOk("t"), Value(true));
  EXPECT_EQ(ReadValueOk("7"), Value(7));
  EXPECT_EQ(ReadValueOk("l-4294967296;"), Value(-4294967296LL));
  EXPECT_EQ(ReadValueOk("l18446744073709551615;").kind(), Value::Kind::kUint);
  EXPECT_EQ(ReadValueOk("l99999999999999999999;"), Value(1e20));  // beyond 64 bits
  EXPECT_EQ(ReadValueOk("d-0.5;"), Value(-0.5));
  EXPECT_EQ(ReadValueOk("u中"), Value("中"));
  EXPECT_EQ(ReadValueOk("b2\"\x01\x02\""), Value(Bytes{1, 2}));
  EXPECT_EQ(ReadValueOk("D20240125Z").get_if<DateTime>()->kind, DateTime::Kind::kDate);
  EXPECT_EQ(ReadValueOk("a2{1s2\"ab\"}"), Value::MakeList({Value(1), Value("ab")}));
  EXPECT_EQ(ReadValueOk("m2{i258;i3000;s1\"k\"a{}}"),
            Value::MakeMap({{Value(258), Value(3000)}, {Value("k"), Value(Value::List{})}}));
  EXPECT_EQ(ReadValueOk("c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{1i3000;i3001;}"),
            Value(Object{
                "DataValue", {"before", "value", "after"}, {Value(1), Value(3000), Value(3001)}}));
}

TEST(ReaderTest, JsonCompatibleModeTurnsKeysIntoText) {
  Value v = ReadValueOk("m3{i258;i3000;t1d0.5;s1\"x\"}", /*json=*/true);
  EXPECT_EQ(
      v, Value::MakeMap(
             {{Value("258"), Value(3000)}, {Value("true"), Value(1)}, {Value("0.5"), Value("x")}}));
  Value o = ReadValueOk("c1\"P\"2{uxuy}o0{12}", /*json=*/true);
  EXPECT_EQ(o, Value::MakeMap({{Value("x"), Value(1)}, {Value("y"), Value(2)}}));
}

TEST(ReaderTest, ReferencesResolvedInEveryKindOfRead) {
  // Slots: list 0, "hello" 1, inner list 2.
  const std::string_view wire = "a4{s5\"hello\"r1;a1{r1;}r2;}";
  EXPECT_EQ(ReadValueOk(wire),
            Value::MakeList({Value("hello"), Value("hello"), Value::MakeList({Value("hello")}),
                             Value::MakeList({Value("hello")})}));

  auto texts = ReadOk<std::vector<std::string>>("a3{s2\"ab\"r1;e}");
  EXPECT_EQ(texts, (std::vector<std::string>{"ab", "ab", ""}));
  auto lists = ReadOk<std::vector<std::vector<int>>>("a2{a2{12}r1;}");
  EXPECT_EQ(lists, (std::vector<std::vector<int>>{{1, 2}, {1, 2}}));

  // Field names of a class take slots; a later text may refer to them.
  Value v = ReadValueOk("a2{c1\"P\"2{s2\"xx\"s2\"yy\"}o0{12}r1;}");
  EXPECT_EQ(*v.get_if<Value::List>()->at(1).get_if<std::string>(), "xx");

  // A skipped or raw value still takes its slots.
  Reader r("a2{s2\"ab\"s2\"cd\"}r2;");
  Result<std::string_view> raw = r.ReadRaw();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "a2{s2\"ab\"s2\"cd\"}");
  std::string s;
  ASSERT_FALSE(r.Read(s));
  EXPECT_EQ(s, "cd");

  // After ResetReferences the old slots are gone.
  Reader again("s2\"ab\"r0;");
  ASSERT_FALSE(again.Skip());
  again.ResetReferences();
  EXPECT_TRUE(again.Skip());
}

TEST(ReaderTest, ClassDefinitionsApplyToLaterValues) {
  Reader r("c1\"P\"1{ux}o0{1}o0{2}c1\"Q\"{}o1{}");
  Result<std::string_view> first = r.ReadRaw();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "c1\"P\"1{ux}o0{1}");
  Result<Value> second = r.ReadValue();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->get_if<Object>()->Field("x"), Value(2));
  Result<Value> third = r.ReadValue();
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->get_if<Object>()->class_name, "Q");
}

TEST(ReaderTest, SimpleModeRefusesReferences) {
  Reader r("a2{s2\"ab\"r1;}", /*simple=*/true);
  Result<Value> v = r.ReadValue();
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().text().find("reference in simple mode"), std::string::npos);
}

TEST(ReaderTest, ReplyWithResultsArgumentsAndEnd) {
  // `R` results list, `A` arguments sent back, `z`.
  Reader r("Ra2{s2\"ok\"m1{1i-5;}}Aa1{i10086;}z");
  EXPECT_EQ(*r.ReadTag(), 'R');
  Result<std::size_t> n = r.ReadListHeader();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  Result<std::string> status = r.ReadString();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "ok");
  std::map<int, std::int64_t> data;
  ASSERT_FALSE(r.Read(data));
  EXPECT_EQ(data.at(1), -5);
  ASSERT_FALSE(r.ReadListEnd());
  EXPECT_EQ(*r.ReadTag(), 'A');
  r.ResetReferences();
  Result<Value> args = r.ReadValue();
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, Value::MakeList({Value(10086)}));
  EXPECT_EQ(r.Peek(), 'z');
  EXPECT_EQ(*r.ReadTag(), 'z');
  EXPECT_FALSE(r.ReadTag().ok());
  EXPECT_EQ(r.Peek(), std::nullopt);
}

TEST(ReaderTest, MalformedInputGivesErrors) {
  const struct {
    std::string_view wire;
    std::string_view want;  // part of the error text
  } cases[] = {
      {"", "unexpected end of data"},
      {"i12", "unexpected end of data"},
      {"i1x;", "bad integer"},
      {"i;", "bad integer"},
      {"d;", "bad double"},
      {"dabc;", "bad double"},
      {"s10\"abc\"", "count beyond the data"},
      {"s4\"abc\"", "end of data"},
      {"s3\"abcd\"", "expected '\"'"},
      {"s1\"\xF0\x9F\x98\x80\"", "splits a character"},
      {"s2\"\xFF\xFF\"", "bad UTF-8"},
      {"s2\"\xC3\x28\"", "bad UTF-8"},
      {"s1\"\xC0\x80\"", "bad UTF-8"},          // over-long lead
      {"s2\"\xF5\x80\x80\x80\"", "bad UTF-8"},  // beyond U+10FFFF
      {"u", "unexpected end of data"},
      {"b9\"ab\"", "count beyond the data"},
      {"b2\"ab", "unexpected end of data"},
      {"b-1\"\"", "bad count"},
      {"g{1234}", "GUID"},
      {"a5{1}", "count beyond the data"},
      {"a2{1}", "unexpected tag '}'"},
      {"a1{12}", "expected '}'"},
      {"a99999999999999999999999{", "count beyond the data"},
      {"m1{1}", "unexpected tag '}'"},
      {"r0;", "missing slot"},
      {"a1{r5;}", "missing slot"},
      {"a1{r;}", "bad reference"},
      {"a1{r99999999999999999999999;}", "missing slot"},
      {"o0{}", "undefined class"},
      {"o{}", "undefined class"},
      {"c1\"P\"1{ux}o0x{1}", "bad class index"},
      {"c1\"P\"1{ux}o1{1}", "undefined class"},
      {"c1\"P\"1{i5;}o0{1}", "unexpected tag 'i' for text"},
      {"c1\"P\"1{ux}", "unexpected end of data"},
      {"D2024", "end of data in date"},
      {"D20241301Z", "bad date"},
      {"D20240101T250000Z", "bad time"},
      {"D20240101X", "bad time zone mark"},
      {"I*", "bad infinity sign"},
      {"x", "unexpected tag 'x' for value"},
      {"\x01", "unexpected tag 0x01 for value"},
      {"}", "unexpected tag '}'"},
  };
  for (const auto& c : cases) {
    Reader r(c.wire);
    Result<Value> v = r.ReadValue();
    ASSERT_FALSE(v.ok()) << c.wire;
    EXPECT_NE(v.error().text().find(c.want), std::string::npos)
        << c.wire << " gave " << v.error().text();
    // The skipping path sees the same fault.
    Reader s(c.wire);
    EXPECT_TRUE(s.Skip()) << c.wire;
  }
}

TEST(ReaderTest, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "a1{";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(Reader(nested(Reader::kMaxDepth)).ReadValue().ok());
  EXPECT_NE(Reader(nested(Reader::kMaxDepth + 1)).ReadValue().error().text().find("nesting"),
            std::string::npos);
  std::string deep(100000, 'a');
  for (std::size_t i = 0; i < deep.size(); i += 3) deep.replace(i, 3, "a1{");
  EXPECT_NE(Reader(deep).ReadValue().error().text().find("nesting too deep"), std::string::npos);
  EXPECT_TRUE(Reader(deep).Skip());
  std::vector<Value> typed;
  EXPECT_TRUE(Reader(deep).Read(typed));

  // A list that contains a reference to itself.
  EXPECT_NE(Reader("a1{r0;}").ReadValue().error().text().find("nesting too deep"),
            std::string::npos);
}

TEST(ReaderTest, ReferenceExpansionIsBounded) {
  // Each level is a list of ten references to the level before: 10^8 leaves
  // from a few hundred bytes.
  std::string wire = "a9{";
  wire += "a10{s10\"0123456789\"r2;r2;r2;r2;r2;r2;r2;r2;r2;}";
  for (int level = 1; level < 9; ++level) {
    std::string ref = "r" + std::to_string(level == 1 ? 1 : level + 1) + ";";
    wire += "a10{";
    for (int i = 0; i < 10; ++i) wire += ref;
    wire += "}";
  }
  wire += "}";
  Reader r(wire);
  Result<Value> v = r.ReadValue();
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().text().find("budget"), std::string::npos) << v.error().text();
  std::vector<std::vector<std::string>> typed;
  EXPECT_TRUE(Reader(wire).Read(typed));
}

// Small replies that would build far more memory than they take (or parse
// far more text): a value replayed by many references, names an object
// copies from its class. The budget counts what is built in bytes, so each of
// them must fail, while dense honest input of the same sizes still reads.
TEST(ReaderTest, ExpansionBudgetCountsBytesBuilt) {
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // A list whose slot-1 element is `first`, followed by n references to it.
  auto refs_to = [&](const std::string& first, int n) {
    return "a" + std::to_string(n + 1) + "{" + first + repeat("r1;", n) + "}";
  };
  // A class whose one field has a 60000-byte name, then n objects of it.
  const std::string long_name_class = "c1\"P\"1{s60000\"" + std::string(60000, 'f') + "\"}";
  const std::string objects = long_name_class + "a1000{" + repeat("o0{1}", 1000) + "}";
  const std::string digits = "a1000{" + std::string(1000, '7') + "}";
  const std::string text = "s65536\"" + std::string(65536, 't') + "\"";
  const std::string bytes = "b65536\"" + std::string(65536, 'b') + "\"";
  // Leading zeros make a number text of any length that fits no integer.
  const std::string number = "a1{l" + std::string(4000, '0') + "99999999999999999999;}";

  const struct {
    std::string name;
    std::string wire;
    std::function<Error(Reader&)> read;
    bool json = false;
  } hostile[] = {
      {"list replayed", refs_to(digits, 900), [](Reader& r) { return r.ReadValue().error(); }},
      {"list replayed, typed", refs_to(digits, 900),
       [](Reader& r) {
         std::vector<std::vector<int>> out;
         return r.Read(out);
       }},
      {"text replayed", refs_to(text, 10000), [](Reader& r) { return r.ReadValue().error(); }},
      {"bytes replayed", refs_to(bytes, 10000), [](Reader& r) { return r.ReadValue().error(); }},
      {"number text replayed", refs_to(number, 20000),
       [](Reader& r) {
         std::vector<std::vector<std::string>> out;
         return r.Read(out);
       }},
      // Builds only small doubles, but parses 4000 digits per reference.
      {"number text replayed, parsed", refs_to(number, 20000),
       [](Reader& r) { return r.ReadValue().error(); }},
      {"class names copied", objects, [](Reader& r) { return r.ReadValue().error(); }},
      {"class names copied, json", objects, [](Reader& r) { return r.ReadValue().error(); },
       true},
      {"class names copied, typed", objects,
       [](Reader& r) {
         std::vector<std::map<std::string, int>> out;
         return r.Read(out);
       }},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    Reader r(c.wire, false, c.json);
    Error err = c.read(r);
    EXPECT_NE(err.text().find("budget"), std::string::npos) << err.text();
  }

  // Honest and dense: one value per input byte, objects of many one-digit
  // fields read as maps, many references to a short text.
  const std::string many_fields_class = "c1\"P\"10{" + repeat("uf", 10) + "}";
  const std::string honest[] = {
      "a300000{" + std::string(300000, '7') + "}",
      many_fields_class + "a20000{" + repeat("o0{0123456789}", 20000) + "}",
      refs_to("s5\"hello\"", 50000),
  };
  for (const auto& wire : honest) {
    for (bool json : {false, true}) {
      Reader r(wire, false, json);
      Result<Value> v = r.ReadValue();
      EXPECT_TRUE(v.ok()) << wire.substr(0, 30) << ": " << v.error().text();
    }
  }
}

using testing::kSanitized;
using testing::StatusBytes;

// Starts a new peak of the resident memory (StatusBytes("VmHWM:")).
bool ResetPeak() {
  malloc_trim(0);  // memory freed by earlier reads would hide new growth
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// Replies of the largest frame the transports take (8 MiB), built to make
// the reader build as much as it can: values replayed by references, the
// values that cost the most memory for what they are charged, a count that
// cannot fit. Each fails on the budget, and the memory the process reaches
// meanwhile stays within a small multiple of the reply (under the old budget
// of 256 bytes per input byte the first one built 2 GiB). Honest replies of
// that size still read.
TEST(ReaderTest, AReplyBuiltToExpandStaysWithinAFewTimesItsSize) {
  constexpr std::size_t kReply = 8u << 20;
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // `n` copies of `piece` in lists of 1000 (each list's count fits the
  // budget), after `first`, which is then slot 1.
  auto chunked = [&](const std::string& first, std::string_view piece, std::size_t n) {
    const std::size_t lists = n / 1000;
    return "a" + std::to_string(lists + (first.empty() ? 0 : 1)) + "{" + first +
           repeat("a1000{" + repeat(piece, 1000) + "}", lists) + "}";
  };
  const struct {
    const char* name;
    std::string wire;
  } hostile[] = {
      {"a list replayed", chunked("a1000{" + std::string(1000, '7') + "}", "r1;", kReply / 3)},
      {"a text replayed", chunked("s65536\"" + std::string(65536, 't') + "\"", "r1;", kReply / 3)},
      {"one-byte byte strings", chunked("", "b1\"x\"", kReply / 5)},
      {"a count that cannot fit", "a8000000{" + std::string(kReply - 10, '7') + "}"},
  };
  const std::size_t budget = 4 * kReply + (std::size_t{48} << 20);
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.wire.size(), kReply - 16);
    const bool measured = ResetPeak();
    const std::size_t before = StatusBytes("VmRSS:");
    Reader r(c.wire);
    Result<Value> v = r.ReadValue();
    const std::size_t peak = StatusBytes("VmHWM:");
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().text().find("budget"), std::string::npos) << v.error().text();
    // Sanitizers keep freed memory and pad every allocation.
    if (measured && !kSanitized) {
      EXPECT_LE(peak - std::min(peak, before), 2 * budget) << "peak " << (peak >> 20) << " MiB";
    }
  }
  // Honest and as large: 16-byte texts, the typed and the untyped way.
  const std::string names = chunked("", "s16\"0123456789abcdef\"", kReply / 20);
  Result<Value> v = Reader(names).ReadValue();
  EXPECT_TRUE(v.ok()) << v.error().text();
  std::vector<std::vector<std::string>> typed;
  EXPECT_FALSE(Reader(names).Read(typed));
  EXPECT_EQ(typed.size(), kReply / 20 / 1000);
}

}  // namespace
}  // namespace crontab::hprose
