/*
 * Exercises decoding into generic values and into a caller's own target. The generic tests compare
 * whole JsonValue trees or look up members, and feed in malformed or too deeply nested text to see
 * an Error come back. The target tests decode into a record, a map and a list; passing the target
 * as second argument picks the template overloads. Where the error line matters, standard error is
 * captured around the call.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "utils/json_decode.h"

namespace crontab::utils {
namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

TEST(JsonDecodeTest, GenericValues) {
  const struct {
    const char* in;
    JsonValue want;
  } cases[] = {
      {R"({"uid": 7, "name": "a\"b\u00e9", "ok": true, "none": null, "list": [1, 2.5, "x", []]})",
       Object{{"uid", 7.0},
              {"name", "a\"b\xc3\xa9"},
              {"ok", true},
              {"none", nullptr},
              {"list", Array{1.0, 2.5, "x", Array{}}}}},
      {"  3 \n", 3.0},
      {"-1e3", -1000.0},
      {"9007199254740993", 9007199254740992.0},  // numbers are doubles
      {"false", false},
      {"null", nullptr},
      {R"("text")", "text"},
      {"{}", Object{}},
      {R"({"a": {"b": [{"c": {}}]}})",
       Object{{"a", Object{{"b", Array{Object{{"c", Object{}}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JsonValue> got = JsonDecodeWithError(c.in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(JsonDecodeTest, ObjectMembers) {
  const JsonValue v = JsonDecode(R"({"uid": 10086, "tags": ["a"]})");
  ASSERT_NE(v.Find("uid"), nullptr);
  ASSERT_NE(v.Find("uid")->Get<double>(), nullptr);
  EXPECT_EQ(*v.Find("uid")->Get<double>(), 10086.0);
  // Get does not convert: the member holds a double, so asking for a string gives nullptr.
  EXPECT_EQ(v.Find("uid")->Get<std::string>(), nullptr);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(JsonValue(1.0).Find("uid"), nullptr);
}

TEST(JsonDecodeTest, Errors) {
  // One level past the limit. The text is well-formed JSON, so the refusal comes from the depth
  // check in Convert, not from the parser.
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  for (const std::string& in : std::vector<std::string>{"", "{", R"({"a":1,})", "[1 2]", "nul",
                                                        "1 2", "{'a':1}", "\"\xff\"", deep}) {
    // Cut short because the deep case is 2002 characters long.
    SCOPED_TRACE(in.substr(0, 20));
    Result<JsonValue> got = JsonDecodeWithError(in);
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(got.error().text().empty());
  }
  // The innermost array is empty and sits at level 1000, the deepest one allowed.
  std::string ok_deep(1000, '[');
  ok_deep += std::string(1000, ']');
  EXPECT_TRUE(JsonDecodeWithError(ok_deep).ok());
}

// The one line JsonDecode writes to standard error on failure.
const std::regex kErrorLine(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Json Decode\[\{"a":\] Error:[^\n]+\n)");

TEST(JsonDecodeTest, FailureWritesOneLineAndGivesNull) {
  testing::internal::CaptureStderr();
  const JsonValue v = JsonDecode(R"({"a":)");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(v.IsNull());
  // regex_match must cover the whole capture, so a second line would fail the test too.
  EXPECT_TRUE(std::regex_match(err, kErrorLine)) << err;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(JsonDecode("[1]").IsNull());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct Rec {
  std::int64_t id = 0;
  std::string name;
  std::vector<int> cards;
};

// ADL finds this because it shares Rec's namespace. A missing member keeps the value it had in r,
// and unknown ones such as "extra" are ignored.
void from_json(const nlohmann::json& j, Rec& r) {
  if (j.contains("id")) j.at("id").get_to(r.id);
  if (j.contains("name")) j.at("name").get_to(r.name);
  if (j.contains("cards")) j.at("cards").get_to(r.cards);
}

TEST(JsonDecodeTest, IntoATarget) {
  Rec rec;
  Result<Rec*> got =
      JsonDecodeWithError(R"({"id": 42, "name": "n", "cards": [1,2], "extra": 1})", rec);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, &rec);
  EXPECT_EQ(rec.id, 42);
  EXPECT_EQ(rec.name, "n");
  EXPECT_EQ(rec.cards, (std::vector<int>{1, 2}));

  std::map<std::string, int> m;
  ASSERT_NE(JsonDecode(R"({"258": 3000})", m), nullptr);
  EXPECT_EQ(m.at("258"), 3000);

  std::vector<std::string> list;
  ASSERT_NE(JsonDecode(R"(["a","b"])", list), nullptr);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonDecodeTest, TargetFailuresKeepWhatWasFilled) {
  // A wrong type stops decoding; members read before it stay.
  Rec rec;
  // from_json reads id first, then throws at name because 5 is no string, so 42 stays and cards is
  // never reached.
  Result<Rec*> got = JsonDecodeWithError(R"({"id": 42, "name": 5})", rec);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("type"), std::string::npos) << got.error().text();
  EXPECT_EQ(rec.id, 42);
  EXPECT_EQ(rec.name, "");

  Rec other;
  testing::internal::CaptureStderr();
  // This text already fails in the parser, before from_json is called.
  EXPECT_EQ(JsonDecode(R"({"a":)", other), nullptr);
  EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStderr(), kErrorLine));
}

}  // namespace
}  // namespace crontab::utils
