/*
 * Pins the call and reply formats with messages written out as literal bytes, so neither direction
 * is checked through the other. The encoding cases compare whole messages. The decoding cases pass
 * replies to DecodeReply under different settings and look at the error text, the number of
 * results and the values held in std::any. The last two tests leave the codec and check the names
 * of ResultMode and the exact-type rule of the context getters.
 */
#include "gsdkclient/hprose/rpc/call_codec.h"

#include <gtest/gtest.h>

#include <map>

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {
namespace {

TEST(EncodeCallTest, MessagesWrittenByHand) {
  InvokeSettings simple;
  simple.Simple = true;
  InvokeSettings refs;  // not simple: texts take reference slots
  // By reference, even a call without arguments carries its list: "Ping" then has "a{}" and "t"
  // before the final "z", where the plain call has neither.
  InvokeSettings byref;
  byref.ByRef = true;
  byref.Simple = true;
  const struct {
    std::string name;
    Args args;
    const InvokeSettings* settings;
    std::string want;
  } cases[] = {
      {"GetProp", {Arg(int64_t{10086}), Arg(std::vector<int>{258})}, &simple,
       "Cs7\"GetProp\"a2{i10086;a1{i258;}}z"},
      {"Ping", {}, &simple, "Cs4\"Ping\"z"},
      {"Ping", {}, &byref, "Cs4\"Ping\"a{}tz"},
      {"Echo", {Arg("hello"), Arg("hello")}, &simple, "Cs4\"Echo\"a2{s5\"hello\"s5\"hello\"}z"},
      // The name took slot 0 before the table was cleared: the list is slot 0 again.
      {"Echo", {Arg("hello"), Arg("hello")}, &refs, "Cs4\"Echo\"a2{s5\"hello\"r1;}z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCall(c.name, c.args, *c.settings), c.want);
  }
}

TEST(DecodeReplyTest, ModesAndErrors) {
  const auto map_type = ResultTypeOf<std::map<int, int64_t>>();
  const struct {
    std::string reply;
    ResultMode mode;
    std::vector<const ResultType*> types;
    // An empty text stands for success, since the loop compares it with the text of a default
    // Error.
    std::string want_err;
    size_t want_count;
  } cases[] = {
      {"Rs2\"ok\"z", ResultMode::Normal, {}, "", 0},  // read and dropped
      {"z", ResultMode::Normal, {map_type}, "", 0},
      {"", ResultMode::Normal, {}, "unexpected EOF", 0},
      {"Rs2\"ok\"", ResultMode::Normal, {}, "Wrong Response: \r\nRs2\"ok\"", 0},
      {"Rs2\"ok\"Xz", ResultMode::Normal, {}, "Wrong Response: \r\nRs2\"ok\"Xz", 0},
      {"Xz", ResultMode::Normal, {}, "Wrong Response: \r\nXz", 0},
      {"Es11\"bad request\"z", ResultMode::Normal, {map_type}, "bad request", 0},
      {"Rm1{i258;i3000;}z", ResultMode::Normal, {map_type}, "", 1},
      {"Rs2\"ok\"z", ResultMode::Raw, {}, "", 1},
      {"Rs2\"ok\"z", ResultMode::RawWithEndTag, {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    InvokeSettings s;
    s.Mode = c.mode;
    s.ResultTypes = c.types;
    CallResult r = DecodeReply(c.reply, {}, s);
    EXPECT_EQ(r.err.text(), c.want_err);
    EXPECT_EQ(r.results.size(), c.want_count);
  }
}

// A hostile or broken peer chooses the reply: no error text may grow with it.
TEST(DecodeReplyTest, ErrorTextsQuoteAtMostAShortPrefix) {
  const std::string filler(10000, 'y');
  // The reply starts with the 8 characters Rs2"ok"X, so 56 of filler complete the quoted 64, and
  // the full sizes are 8 + 10000 = 10008 and, with the final 'z', 10009.
  const std::string head = "Rs2\"ok\"X" + filler.substr(0, 64 - 8);  // the first 64 bytes
  const struct {
    std::string reply;
    std::string want;  // exact text, or empty: only its length is checked
  } cases[] = {
      // No final 'z'.
      {"Rs2\"ok\"X" + filler, "Wrong Response: \r\n" + head + "... (10008 bytes)"},
      // An unexpected tag after the result.
      {"Rs2\"ok\"X" + filler + "z", "Wrong Response: \r\n" + head + "... (10009 bytes)"},
      // A malformed value: the serializer's error.
      {"Rm1{" + filler + "}z", ""},
      {"Rs20000\"" + filler + "\"z", ""},
      // A reply of exactly 64 bytes is quoted whole.
      {filler.substr(0, 64), "Wrong Response: \r\n" + filler.substr(0, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 20));
    // The default settings have no result types, so a value is skipped rather than stored; a
    // malformed one must fail there too.
    CallResult r = DecodeReply(c.reply, {}, InvokeSettings{});
    ASSERT_FALSE(r.err.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(r.err.text(), c.want);
    }
    // The longest quoted text here is 18 characters of heading, 64 of reply and 17 of "... (10009
    // bytes)", 99 in all; the rest of the 120 is room for the serializer's own texts.
    EXPECT_LE(r.err.text().size(), 120u) << r.err.text().substr(0, 200);
  }
}

TEST(DecodeReplyTest, ResultValues) {
  InvokeSettings s;
  s.ResultTypes = {ResultTypeOf<std::map<int, int64_t>>()};
  CallResult r = DecodeReply("Rm1{i258;i3000;}z", {}, s);
  ASSERT_EQ(r.results.size(), 1u);
  using Props = std::map<int, int64_t>;
  EXPECT_EQ(std::any_cast<Props>(r.results[0]), Props({{258, 3000}}));

  // Both raw modes return before a reader is set up, so the result types play no part in them.
  s.ResultTypes = {};
  s.Mode = ResultMode::Raw;
  EXPECT_EQ(std::any_cast<std::string>(DecodeReply("Rs2\"ok\"z", {}, s).results[0]), "Rs2\"ok\"");
  s.Mode = ResultMode::RawWithEndTag;
  EXPECT_EQ(std::any_cast<std::string>(DecodeReply("Rs2\"ok\"z", {}, s).results[0]),
            "Rs2\"ok\"z");
  // Serialized keeps only the value's own bytes: the 'R' before it and the 'z' after it are both
  // gone, while Raw above still has the 'R'.
  s.Mode = ResultMode::Serialized;
  CallResult ser = DecodeReply("Rm1{i258;i3000;}z", {}, s);
  ASSERT_TRUE(ser.err.ok()) << ser.err.text();
  EXPECT_EQ(std::any_cast<std::string>(ser.results[0]), "m1{i258;i3000;}");
}

TEST(DecodeReplyTest, SeveralResultTypesReadAList) {
  InvokeSettings s;
  // With two or more types the result must be a list, one element for each type; a single type
  // would read the value directly.
  s.ResultTypes = {ResultTypeOf<std::string>(), ResultTypeOf<int64_t>()};
  const struct {
    std::string reply;
    size_t count;
    std::string first;
    int64_t second;
  } cases[] = {
      {"Ra2{s2\"ok\"i300;}z", 2, "ok", 300},
      {"Ra1{s2\"ok\"}z", 2, "ok", 0},  // missing ones stay zero
      {"Ra3{s2\"ok\"5u!}z", 3, "ok", 5},  // surplus read untyped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    CallResult r = DecodeReply(c.reply, {}, s);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_EQ(r.results.size(), c.count);
    EXPECT_EQ(std::any_cast<std::string>(r.results[0]), c.first);
    EXPECT_EQ(std::any_cast<int64_t>(r.results[1]), c.second);
  }
  // In the surplus element "u!", 'u' marks a text of one character, so the untyped value holds
  // "!".
  CallResult extra = DecodeReply("Ra3{s2\"ok\"5u!}z", {}, s);
  EXPECT_EQ(std::any_cast<hprose::Value>(extra.results[2]), hprose::Value("!"));
}

TEST(DecodeReplyTest, ArgumentsComeBackIntoTheirTargets) {
  int64_t counter = 1;
  std::string label = "before";
  Args args{Arg::Ref(&counter), Arg(7), Arg::Ref(&label)};
  InvokeSettings s;
  s.ByRef = true;
  // The null result is skipped, as no type asks for it. The four elements after 'A' then meet
  // three arguments: 42 goes to counter, 8 meets the by-value 7, "after" goes to label, and the
  // surplus 9 is skipped.
  CallResult r = DecodeReply("RnAa4{i42;8s5\"after\"9}z", args, s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(counter, 42);
  EXPECT_EQ(label, "after");
  EXPECT_EQ(*args[1].As<int>(), 7);  // a by-value argument is not touched
}

TEST(DecodeReplyTest, OnewayIgnoresTheBytes) {
  InvokeSettings s;
  s.Oneway = true;
  // These bytes do not end in 'z' and would otherwise give a "Wrong Response" error; the one-way
  // check comes before the reply is looked at.
  CallResult r = DecodeReply("garbage", {}, s);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(r.results.empty());
}

TEST(DecodeReplyTest, MalformedValueGivesTheSerializerError) {
  InvokeSettings s;
  s.ResultTypes = {ResultTypeOf<int>()};
  CallResult r = DecodeReply("Rs2\"ok\"z", {}, s);
  EXPECT_FALSE(r.err.ok());
  // ReadResults adds an empty result before it reads the value, so this holds only because
  // DecodeReply clears the results when the read throws.
  EXPECT_TRUE(r.results.empty());
}

TEST(ResultModeTest, TextForms) {
  EXPECT_EQ(ToString(ResultMode::Normal), "Normal");
  EXPECT_EQ(ToString(ResultMode::Serialized), "Serialized");
  EXPECT_EQ(ToString(ResultMode::Raw), "Raw");
  EXPECT_EQ(ToString(ResultMode::RawWithEndTag), "RawWithEndTag");
  // The enum has a fixed underlying type, so casting 9 to it is well defined and matches no case
  // of the switch; ADD_FAILURE is reached only if nothing is thrown.
  try {
    (void)ToString(static_cast<ResultMode>(9));
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "unknown value of ResultMode");
  }
}

TEST(ContextTest, TypedGettersNeedTheExactType) {
  BaseContext ctx;
  ctx.SetInt64("n", 5);
  ctx.SetInt("i", 6);
  ctx.SetString("s", "text");
  ctx.SetBool("b", true);
  ctx.SetFloat("f", 1.5);
  ctx.SetUInt64("u", 7);
  // The key exists but holds an int64_t, so the int getter falls back to its default just as it
  // would for a missing key.
  EXPECT_EQ(ctx.GetInt("n", -1), -1);
  EXPECT_EQ(ctx.GetInt("n"), 0);
  EXPECT_EQ(ctx.GetInt64("n"), 5);
  EXPECT_EQ(ctx.GetInt("i"), 6);
  EXPECT_EQ(ctx.GetInt64("i", -2), -2);
  EXPECT_EQ(ctx.GetString("s"), "text");
  EXPECT_EQ(ctx.GetString("n", "d"), "d");
  EXPECT_TRUE(ctx.GetBool("b"));
  EXPECT_EQ(ctx.GetFloat("f"), 1.5);
  EXPECT_EQ(ctx.GetUInt64("u"), 7u);
  EXPECT_EQ(ctx.GetUInt("u", 3), 3u);
  EXPECT_EQ(std::any_cast<int64_t>(ctx.Get("n")), 5);
  EXPECT_FALSE(ctx.Get("missing").has_value());
  EXPECT_EQ(std::any_cast<int>(ctx.GetInterface("missing", 4)), 4);
}

}  // namespace
}  // namespace crontab::rpc
