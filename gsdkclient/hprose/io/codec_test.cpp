// Typed writing and reading of records, containers and absent values, and the
// call and reply messages of a GetProp call as bytes written by hand.
#include "gsdkclient/hprose/io/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing/hprose/records.h"

namespace crontab::hprose {
namespace {

using fakes::DataValue;
using fakes::LoginData;

// Mixes scalar, text, container, pointer, optional and untyped fields in one record. The
// unique_ptr makes it move-only, so tests build it in place and never copy it.
struct Player {
  std::int32_t Result = 0;
  std::string Name;
  std::int8_t Sex = 0;
  bool Online = false;
  double Score = 0;
  std::vector<std::string> Tags;
  std::unique_ptr<LoginData> Login;
  std::optional<std::int64_t> Money;
  hprose::Value Extra;
};

}  // namespace

template <>
struct Record<Player> {
  static constexpr std::string_view kName = "Player";
  static constexpr auto kFields = std::make_tuple(
      Field("result", &Player::Result), Field("name", &Player::Name), Field("sex", &Player::Sex),
      Field("online", &Player::Online), Field("score", &Player::Score),
      Field("tags", &Player::Tags), Field("login", &Player::Login), Field("money", &Player::Money),
      Field("extra", &Player::Extra));
};

namespace {

TEST(CodecTest, GetPropReplyIntoTypedMap) {
  // Both the canonical and the `l` form of 3000 (a 64-bit writer) are read.
  for (std::string_view reply : {"Rm1{i258;i3000;}z", "Rm1{i258;l3000;}z"}) {
    // ReadTag takes the message marks 'R' and 'z' as plain bytes; only the map between them goes
    // through the typed read.
    Reader r(reply);
    EXPECT_EQ(*r.ReadTag(), 'R');
    std::map<std::int32_t, std::int64_t> props;
    ASSERT_FALSE(r.Read(props)) << reply;
    EXPECT_EQ(props, (std::map<std::int32_t, std::int64_t>{{258, 3000}}));
    EXPECT_EQ(*r.ReadTag(), 'z');
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(CodecTest, RecordWrittenAsClassThenObjects) {
  std::vector<DataValue> values = {{1, 2, 3}, {3000, 1, 3001}};
  // The class definition comes inside the list, just ahead of the first object, and both objects
  // then name it by index 0. Values 0 to 9 are a bare digit, so {1, 2, 3} is 123, while 3000 needs
  // the i...; form.
  EXPECT_EQ(Marshal(values),
            "a2{c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{123}"
            "o0{i3000;1i3001;}}");
}

// Here the definition stands between a key and its value, and the second object has a null in an
// integer field, which must read as 0.
TEST(CodecTest, OpDataReplyMapOfRecordPointers) {
  // The map an OpDataX answer carries: data id -> DataValue.
  const std::string wire =
      "m2{i258;c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{1i3000;i3001;}"
      "i259;o0{0n5}}";
  std::map<std::int64_t, std::shared_ptr<DataValue>> got;
  ASSERT_FALSE(Unmarshal(wire, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[258], (DataValue{1, 3000, 3001}));
  EXPECT_EQ(*got[259], (DataValue{0, 0, 5}));
}

TEST(CodecTest, RecordFieldsMatchedByNameInAnyOrder) {
  // Each wire text pairs field names with values by position. In "a field twice" the names are
  // before, before, value and the values 1, 2, 5, so the later 2 replaces the 1. In "unknown
  // skipped" the whole nested list a1{m{}} has to be passed over before 7 and 8 line up with their
  // names.
  const struct {
    const char* name;
    std::string wire;
    DataValue want;
  } cases[] = {
      {"reordered", "c9\"DataValue\"3{s5\"after\"s6\"before\"s5\"value\"}o0{321}", {2, 1, 3}},
      {"letter case", "c9\"DataValue\"2{s6\"Before\"s5\"VALUE\"}o0{45}", {4, 5, 0}},
      {"unknown skipped",
       "c9\"DataValue\"3{s5\"extra\"s6\"before\"s5\"after\"}o0{a1{m{}}78}",
       {7, 0, 8}},
      {"from a map", "m2{s5\"value\"i-3;s6\"nested\"a{}}", {0, -3, 0}},
      // Classes that only look like the record's own, field by field.
      {"in order, other case", "c9\"DataValue\"3{s6\"BEFORE\"s5\"Value\"s5\"after\"}o0{123}",
       {1, 2, 3}},
      {"one more at the end",
       "c9\"DataValue\"4{s6\"before\"s5\"value\"s5\"after\"s5\"extra\"}o0{1234}",
       {1, 2, 3}},
      {"a field twice", "c9\"DataValue\"3{s6\"before\"s6\"before\"s5\"value\"}o0{125}",
       {2, 5, 0}},
  };
  for (const auto& c : cases) {
    DataValue got;
    ASSERT_FALSE(Unmarshal(c.wire, got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CodecTest, NestedRecordRoundTripBothModes) {
  Player p;
  p.Result = -1;
  // Text lengths count UTF-16 units, and this name tells them apart from bytes and characters: two
  // units for the first two characters and two for the emoji, 4 in all, against 10 bytes of UTF-8.
  p.Name = "玩家😀";
  p.Sex = 2;
  p.Online = true;
  p.Score = 0.25;
  p.Tags = {"a", "vip", "vip"};
  p.Login = std::make_unique<LoginData>(LoginData{1ULL << 40, "sess"});
  p.Money = 1'000'000'000'000;
  p.Extra = Value::MakeMap({{Value("k"), Value::MakeList({Value(1), Value(nullptr)})}});

  for (bool simple : {true, false}) {
    Writer w(simple);
    // This one-element list also covers a record whose pointer and optional are both absent,
    // checked at the end of the loop.
    w.Write(std::vector<Player>(1));  // a first object: the class is defined once
    w.Write(p);
    w.Write(p);
    Reader r(w.data());
    std::vector<Player> first;
    ASSERT_FALSE(r.Read(first));
    for (int round = 0; round < 2; ++round) {
      Player got;
      ASSERT_FALSE(r.Read(got)) << "simple=" << simple;
      EXPECT_EQ(got.Result, -1);
      EXPECT_EQ(got.Name, p.Name);
      EXPECT_EQ(got.Sex, 2);
      EXPECT_TRUE(got.Online);
      EXPECT_EQ(got.Score, 0.25);
      EXPECT_EQ(got.Tags, p.Tags);
      ASSERT_NE(got.Login, nullptr);
      EXPECT_EQ(*got.Login, *p.Login);
      EXPECT_EQ(got.Money, p.Money);
      EXPECT_EQ(got.Extra, p.Extra);
    }
    // Reaching the end shows that the three reads took exactly the bytes of the three writes.
    EXPECT_TRUE(r.AtEnd());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Login, nullptr);
    EXPECT_EQ(first[0].Money, std::nullopt);
  }
}

TEST(CodecTest, AbsentValuesWrittenAsNullAndReadBack) {
  // Starts with non-default values, so the test fails if null merely leaves the target untouched.
  DataValue zeroed{9, 9, 9};
  ASSERT_FALSE(Unmarshal("n", zeroed));
  EXPECT_EQ(zeroed, DataValue{});

  std::vector<std::shared_ptr<DataValue>> list = {nullptr, std::make_shared<DataValue>()};
  std::string wire = Marshal(list);
  EXPECT_EQ(wire.substr(0, 4), "a2{n");
  // The target already holds a live pointer where the wire has null, so reading must clear the old
  // element as well as add the new one.
  std::vector<std::shared_ptr<DataValue>> back = {std::make_shared<DataValue>()};
  ASSERT_FALSE(Unmarshal(wire, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], nullptr);
  ASSERT_NE(back[1], nullptr);

  std::optional<std::string> opt = "x";
  ASSERT_FALSE(Unmarshal("n", opt));
  EXPECT_EQ(opt, std::nullopt);
  ASSERT_FALSE(Unmarshal("s2\"hi\"", opt));
  EXPECT_EQ(opt, "hi");
}

TEST(CodecTest, ContainersOfEveryKindRoundTrip) {
  std::unordered_map<std::string, std::map<std::string, std::int64_t>> nested = {
      {"a", {{"x", 1}, {"y", -(1LL << 40)}}}, {"b", {}}};
  decltype(nested) nested_back;
  ASSERT_FALSE(Unmarshal(Marshal(nested), nested_back));
  EXPECT_EQ(nested_back, nested);

  Bytes bytes = {0, 1, 2, 255, '"'};
  Bytes bytes_back;
  // The length 9 is given because the literal holds a zero byte, at which a plain C string would
  // end: 3 bytes of b5", 5 of data and the closing quote. The data may itself contain a quote,
  // since the count decides where it ends.
  EXPECT_EQ(Marshal(bytes), std::string("b5\"\x00\x01\x02\xff\"\"", 9));
  ASSERT_FALSE(Unmarshal(Marshal(bytes), bytes_back));
  EXPECT_EQ(bytes_back, bytes);

  // 9 is the last value with a one-digit form, 10 the first without, and UINT64_MAX does not fit a
  // signed 64-bit integer.
  std::vector<std::uint64_t> big = {0, 9, 10, UINT64_MAX};
  std::vector<std::uint64_t> big_back;
  ASSERT_FALSE(Unmarshal(Marshal(big), big_back));
  EXPECT_EQ(big_back, big);

  // vector<bool> hands out proxies instead of bool references, so its elements cannot be filled in
  // the way other vectors' are.
  std::vector<bool> flags = {true, false, true};
  std::vector<bool> flags_back;
  EXPECT_EQ(Marshal(flags), "a3{tft}");
  ASSERT_FALSE(Unmarshal(Marshal(flags), flags_back));
  EXPECT_EQ(flags_back, flags);
}

TEST(CodecTest, TypedReadErrorsNameTheProblem) {
  const struct {
    const char* wire;
    const char* want;  // part of the error text
  } cases[] = {
      {"s3\"abc\"", "not a number"},
      {"a1{1}", "unexpected tag 'a' for DataValue"},
      {"m1{i5;1}", "unexpected tag 'i' for text"},
      {"o0{}", "undefined class"},
  };
  for (const auto& c : cases) {
    DataValue v;
    std::int64_t n = 0;
    // Wires starting with 's' are read into an integer, the others into a DataValue. For o0{} the
    // class table is empty, so even index 0 is refused.
    Error err =
        std::string_view(c.wire).starts_with("s") ? Unmarshal(c.wire, n) : Unmarshal(c.wire, v);
    ASSERT_TRUE(err) << c.wire;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(err.text().rfind("hprose: ", 0), 0u) << err.text();
  }
  std::int64_t n = 0;
  // The value itself is fine; the space left over after it is what must be reported.
  Error trailing = Unmarshal("1 ", n);
  EXPECT_TRUE(trailing);
}

TEST(CodecTest, ObjectReadAsMapOfFieldNames) {
  auto got = std::map<std::string, Value>{};
  ASSERT_FALSE(Unmarshal("c1\"P\"2{uxs2\"yy\"}o0{1s2\"ab\"}", got));
  EXPECT_EQ(got, (std::map<std::string, Value>{{"x", Value(1)}, {"yy", Value("ab")}}));
  // Field names are text, so an object cannot fill a map whose keys are integers when the name is
  // x.
  std::map<int, int> not_text_keys;
  EXPECT_TRUE(Unmarshal("c1\"P\"1{ux}o0{1}", not_text_keys));
}

TEST(CodecTest, FromValueConvertsWithTheReaderRules) {
  // The text "42" and the double 7.0 both become integers, and the missing before keeps its
  // default 0.
  Value v = Value::MakeMap({{Value("value"), Value("42")}, {Value("after"), Value(7.0)}});
  DataValue d;
  ASSERT_FALSE(FromValue(v, d));
  EXPECT_EQ(d, (DataValue{0, 42, 7}));
}

}  // namespace
}  // namespace crontab::hprose
