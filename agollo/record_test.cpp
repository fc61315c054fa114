/*
 * Tests the record decoder together with the YAML and JSON parsers that feed it. Two sample
 * records and their field tables stand in for real configuration types. Most decoder tests pass a
 * short document through DecodeYaml, which parses it, decodes it into a default Outer and returns
 * either the record or the error. The parser tests further down compare the Value trees directly,
 * without any record.
 */
#include "agollo/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agollo/cache.h"

namespace crontab::agollo {

struct Inner {
  std::string Host;
  int64_t Port = 0;
  bool operator==(const Inner&) const = default;
};

// Has a member for each branch of DecodeInto except the raw Value one: text, integer, bool, float,
// nested record, optional, lists and a string map. A new branch needs a member here and a row in
// the table below.
struct Outer {
  std::string Name;
  int64_t Count = 7;  // keeps 7 when the key is absent
  bool On = false;
  double Ratio = 0;
  Inner Server;
  std::optional<Inner> Backup;
  std::vector<std::string> Tags;
  std::vector<Inner> Peers;
  std::map<std::string, int64_t> Limits;
  bool operator==(const Outer&) const = default;
};

// Stands ahead of Outer's table, because Outer's Server row instantiates DecodeInto<Inner>, which
// needs this specialisation to be declared already.
template <>
struct RecordFields<Inner> {
  static const FieldTable<Inner>& Get() {
    static const FieldTable<Inner> t{
        {"Host", &Inner::Host, {{"yaml", "host"}}},
        {"Port", &Inner::Port, {{"yaml", "port"}}},
    };
    return t;
  }
};

template <>
struct RecordFields<Outer> {
  static const FieldTable<Outer>& Get() {
    // The rows differ on purpose: Name has a second key under "config", On has a key unlike its
    // field name, and Ratio has no keys, so it answers to "Ratio" under every tag.
    static const FieldTable<Outer> t{
        {"Name", &Outer::Name, {{"yaml", "name"}, {"config", "title"}}},
        {"Count", &Outer::Count, {{"yaml", "count"}}},
        {"On", &Outer::On, {{"yaml", "on_off"}}},
        {"Ratio", &Outer::Ratio},
        {"Server", &Outer::Server, {{"yaml", "server"}}},
        {"Backup", &Outer::Backup, {{"yaml", "backup"}}},
        {"Tags", &Outer::Tags, {{"yaml", "tags"}}},
        {"Peers", &Outer::Peers, {{"yaml", "peers"}}},
        {"Limits", &Outer::Limits, {{"yaml", "limits"}}},
    };
    return t;
  }
};

namespace {

Result<Outer> DecodeYaml(const std::string& doc, const std::string& tag = "yaml") {
  auto v = ParseYaml(doc);
  if (!v.ok()) return v.error();
  // Starts from the defaults, so a test can tell an untouched field (Count still 7) from one that
  // was filled.
  Outer out;
  if (Error err = DecodeRecord(*v, out, tag)) return err;
  return out;
}

// "ratio" reaches Ratio only through the pass that ignores letter case. The backup section and the
// second peer give no port, so both show the 0 of a newly made Inner.
TEST(RecordTest, FillsNestedRecordsListsAndMaps) {
  auto got = DecodeYaml(R"(
name: api
count: 3
on_off: true
ratio: 0.5
server: {host: a, port: 80}
backup: {host: b}
tags: [x, "y"]
peers:
  - {host: p1, port: 1}
  - {host: p2}
limits: {day: 5}
unknown: ignored
)");
  ASSERT_TRUE(got.ok()) << got.error().text();
  Outer want;
  want.Name = "api";
  want.Count = 3;
  want.On = true;
  want.Ratio = 0.5;
  want.Server = {"a", 80};
  want.Backup = Inner{"b", 0};
  want.Tags = {"x", "y"};
  want.Peers = {{"p1", 1}, {"p2", 0}};
  want.Limits = {{"day", 5}};
  EXPECT_EQ(*got, want);
}

// The two fields take different paths: "count" is found but holds null, so DecodeInto returns at
// once, while "backup" is not found and its decode function is never called, so the optional is
// not created.
TEST(RecordTest, AbsentAndNullKeysKeepTheFieldsValue) {
  auto got = DecodeYaml("name: x\ncount: ~\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Count, 7);
  EXPECT_FALSE(got->Backup.has_value()) << "an absent optional section stays absent";
}

// Under the tag "other" no row has a key, so the lookup is for "Name" and the second member wins
// although "name" comes first. Under "config" the key is "title", and "name: n" is ignored.
TEST(RecordTest, KeysMatchExactlyFirstThenWithoutCase) {
  const struct {
    const char* doc;
    const char* tag;
    std::string want;
  } cases[] = {
      {"NAME: upper\n", "yaml", "upper"},           {"Name: b\nname: exact\n", "yaml", "exact"},
      {"name: b\nName: exact\n", "other", "exact"},  // no tag: the field name
      {"title: t\nname: n\n", "config", "t"},       {"TITLE: t\n", "config", "t"},
  };
  for (const auto& c : cases) {
    auto got = DecodeYaml(c.doc, c.tag);
    ASSERT_TRUE(got.ok()) << c.doc;
    EXPECT_EQ(got->Name, c.want) << c.doc << " tag " << c.tag;
  }
}

// Each expected text is searched for as a part of the error, so some cases give only its
// beginning. The nested cases also check how paths grow: "peers", then "[0]" from the list branch,
// then ".port" from JoinPath.
TEST(RecordTest, NoConversionBetweenKinds) {
  const struct {
    const char* doc;
    const char* field;
  } cases[] = {
      {"count: \"5\"\n", "'count' expected type 'int', got unconvertible type 'string'"},
      {"count: 1.5\n", "'count' expected type 'int'"},
      {"name: 5\n", "'name' expected type 'string', got unconvertible type 'int'"},
      {"on_off: 1\n", "'on_off' expected type 'bool'"},
      {"server: {port: \"x\"}\n", "'server.port' expected type 'int'"},
      {"server: text\n", "'server' expected type 'map'"},
      {"tags: [1]\n", "'tags[0]' expected type 'string'"},
      {"peers: [{port: a}]\n", "'peers[0].port'"},
  };
  for (const auto& c : cases) {
    auto got = DecodeYaml(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_NE(got.error().text().find(c.field), std::string::npos)
        << c.doc << " gave " << got.error().text();
  }
}

// Both fields fail, an integer for a text and a text for an integer, which also shows that
// decoding goes on after the first mismatch.
TEST(RecordTest, ErrorsNeverQuoteTheValue) {
  auto got = DecodeYaml("name: 12345\ncount: s3cr3t\n");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("2 error(s)"), std::string::npos);
  EXPECT_EQ(got.error().text().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(got.error().text().find("12345"), std::string::npos);
}

// An integer fills Ratio by a plain cast, while 4.0 must first pass IntegralInt64 before it fills
// Count.
TEST(RecordTest, IntegralFloatsFillIntegerFields) {
  auto v = ParseJson(R"({"count": 4.0, "ratio": 2})");
  ASSERT_TRUE(v.ok());
  Outer out;
  ASSERT_FALSE(DecodeRecord(*v, out, "yaml"));
  EXPECT_EQ(out.Count, 4);
  EXPECT_EQ(out.Ratio, 2.0);

  // Floats beyond int64_t (or not numbers) are mismatches, never converted
  // (a conversion out of range is undefined; UBSan reports it).
  for (const char* count :
       {"1e300", "-1e300", "9223372036854775808.0", ".inf", "-.inf", ".nan", "4.5"}) {
    auto doc = ParseYaml(std::string("count: ") + count + "\n");
    ASSERT_TRUE(doc.ok()) << count;
    // A fresh record for each input, so that the 7 checked below proves the mismatch wrote
    // nothing.
    Outer kept;
    Error err = DecodeRecord(*doc, kept, "yaml");
    EXPECT_NE(err.text().find("'count' expected type 'int'"), std::string::npos) << count;
    EXPECT_EQ(kept.Count, 7) << count;
  }
  // The range is lopsided: -2^63 is itself an int64_t and is accepted, while 2^63, in the list
  // above, is one past the largest and is refused.
  auto lowest = ParseYaml("count: -9223372036854775808.0\n");
  Outer at_limit;
  ASSERT_FALSE(DecodeRecord(*lowest, at_limit, "yaml"));
  EXPECT_EQ(at_limit.Count, std::numeric_limits<int64_t>::min());
}

// Quotes or a !!str tag keep a scalar as text, whatever it looks like. The bases are worked out as
// 0x1F = 16 + 15 = 31 and 0o17 = 8 + 7 = 15. The last number does not fit int64_t and becomes a
// float.
TEST(YamlTest, PlainScalarsResolveQuotedStayText) {
  const struct {
    const char* scalar;
    Value want;
  } cases[] = {
      {"5", Value(5)},
      {"-12", Value(-12)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value(true)},
      {"off", Value(false)},
      {"~", Value()},
      {"null", Value()},
      {"", Value()},
      {"\"5\"", Value("5")},
      {"'true'", Value("true")},
      {"!!str 5", Value("5")},
      {"\"\"", Value("")},
      {"abc", Value("abc")},
      {"1.2.3", Value("1.2.3")},
      {"99999999999999999999", Value(1e20)},
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(std::string("k: ") + c.scalar + "\n");
    ASSERT_TRUE(v.ok()) << c.scalar;
    // Must hold before front() is called on the next line, which needs at least one member.
    ASSERT_EQ(v->AsMap()->size(), 1u);
    EXPECT_EQ(v->AsMap()->front().value, c.want) << c.scalar;
  }
  auto inf = ParseYaml("k: .inf\n");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(*inf->AsMap()->front().value.AsFloat()));
}

// Checks repeats at three levels: the top mapping, a block mapping of 100 keys, and a small inline
// one.
TEST(YamlTest, ARepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  std::string doc = "a: 1\nb: 2\na: 3\nbig:\n";
  Value::Map want_big;
  for (int n = 0; n < 100; ++n) {
    doc += "  k" + std::to_string(n) + ": " + std::to_string(n) + "\n";
    want_big.push_back({"k" + std::to_string(n), Value(n)});
  }
  doc += "  k7: last\n  k0: {x: 1, x: 2}\n";
  // The key kN was pushed at index N, so the replaced values are expected at 7 and 0, not at the
  // end where the document repeats them.
  want_big[7].value = "last";
  want_big[0].value = Value::Map{{"x", Value(2)}};
  auto v = ParseYaml(doc);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, Value(Value::Map{{"a", Value(3)}, {"b", Value(2)}, {"big", Value(want_big)}}));
}

// Broken syntax, a list and a bare text are all errors, but a document with nothing in it is an
// empty mapping.
TEST(YamlTest, DocumentsThatAreNotMappings) {
  EXPECT_FALSE(ParseYaml("a: [1\n").ok());
  EXPECT_FALSE(ParseYaml("- a\n- b\n").ok());
  EXPECT_FALSE(ParseYaml("text\n").ok());
  auto empty = ParseYaml("# only a comment\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->AsMap()->empty());
}

TEST(JsonTest, ParsesObjectsAndHidesTheTextOnError) {
  auto v = ParseJson(R"({"a": [1, "b", null, true], "c": {"d": 1.5}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Value(Value::Map{{"a", Value::List{1, "b", Value(), true}},
                                 {"c", Value::Map{{"d", 1.5}}}}));
  // The text is cut off inside the string, so the parser fails while it is reading the secret, and
  // its message must still leave it out.
  auto bad = ParseJson(R"({"password": "hunter2)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(ParseJson("[1]").ok());
}

}  // namespace
}  // namespace crontab::agollo
