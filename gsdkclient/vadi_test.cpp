/*
 * Runs a VADI facade against a scripted server and checks what becomes of each kind of reply: the
 * return value, Msg, LastOpDataRet, and an error returned or thrown. A test installs the reply
 * first, since the call needs its answer to finish, then calls the facade, then looks at the
 * result and at the request the server recorded. Many tests are tables whose rows share one
 * facade, so state left by one row is still there in the next unless the loop resets it.
 */
#include "gsdkclient/vadi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "gsdkclient/gsdk.h"
#include "testing/vadi/vadi_test_fixture.h"

namespace crontab::gsdk::testing {
namespace {

using ::testing::HasSubstr;

// Replies are written by hand from the format.
const std::string kOK = "Rs2\"ok\"z";
// Defines the class that a following o0{...} refers to by index, so it must come before that
// object in the same reply. Field order here fixes the order of the values: o0{123} reads as
// before 1, value 2, after 3.
const std::string kDataValueClass = "c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}";

// The text form of ASCII text: s<length>"<text>".
std::string S(const std::string& ascii) {
  // size() counts bytes, which matches the format's character count only for ASCII. The length
  // also lets the JSON texts below carry their own quotes unescaped: S("ok") gives s2"ok".
  return "s" + std::to_string(ascii.size()) + "\"" + ascii + "\"";
}

// Gives every test its own facade, and a running count that ties each recorded request to the call
// that made it.
class FacadeTest : public VadiTest {
 protected:
  void SetUp() override {
    v = Facade();
    // A marker: a check that still finds "before" afterwards shows that the call left Msg alone.
    v->Msg = "before";
  }
  // The request of the last call, which must have made exactly one since
  // the previous Only().
  Request Only() {
    auto reqs = server.Requests();
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_EQ(reqs.size(), seen + 1);
    // Takes the actual count even after a mismatch, so that one surplus request is not reported
    // again by the next Only().
    seen = reqs.size();
    return reqs.empty() ? Request{} : reqs.back();
  }
  // Requests accounted for by Only() so far; calls made without a following Only() are not in it.
  size_t seen = 0;
  std::unique_ptr<VADI> v;
};

// One case per kind and answer: the reply, the remote method that must be
// called, and what the facade must make of it.
TEST_F(FacadeTest, Kinds) {
  const struct {
    std::string name;
    std::string reply;
    std::string method;
    std::function<void(VADI&)> check;
  } cases[] = {
      {"status ok", kOK, "Password",
       [](VADI& v) {
         EXPECT_TRUE(v.Password(Any(7), "pw"));
         EXPECT_EQ(v.Msg, "ok");
       }},
      {"status OK", "Rs2\"OK\"z", "Password",
       [](VADI& v) {
         // The status is compared exactly: "OK" is a failure, and so is "ok " in the next row,
         // though both still reach Msg.
         EXPECT_FALSE(v.Password(Any(7), "pw"));
         EXPECT_EQ(v.Msg, "OK");
       }},
      {"status ok and a blank", "Rs3\"ok \"z", "Kick",
       [](VADI& v) {
         EXPECT_FALSE(v.Kick(7, {true}));
         EXPECT_EQ(v.Msg, "ok ");
       }},
      {"error set", "Es7\"no user\"z", "AddAccount",
       [](VADI& v) {
         EXPECT_EQ(v.AddAccount(7, "u", "p", 1, 2, 3, "d").text(), "no user");
         EXPECT_EQ(v.Msg, "no user");
       }},
      {"error with a value", "Es4\"busy\"z", "BanAllAccounts",
       [](VADI& v) {
         // BanAllAccounts ends in an Error, so an E reply comes back as that Error with a zero
         // count instead of being thrown.
         auto [n, err] = v.BanAllAccounts(7, 1, "2030", "spam");
         EXPECT_EQ(n, 0);
         EXPECT_EQ(err.text(), "busy");
         EXPECT_EQ(v.Msg, "busy");
       }},
      {"error absent", "Ri3;z", "BanAllAccounts",
       [](VADI& v) {
         // A lone value where the remote method has two results: the missing Error counts as
         // success, and Msg is not touched.
         auto [n, err] = v.BanAllAccounts(7, 1, "2030", "spam");
         EXPECT_EQ(n, 3);
         EXPECT_TRUE(err.ok());
         EXPECT_EQ(v.Msg, "before");
       }},
      {"code 0", "Ra2{0s4\"done\"}z", "LuaCMD",
       [](VADI& v) {
         // The remote order is code, text; the facade returns text, success, with success meaning
         // code 0.
         EXPECT_EQ(v.LuaCMD({{"cmd", "x"}}), std::make_pair(std::string("done"), true));
         EXPECT_EQ(v.Msg, "done");
       }},
      {"code 3", "Ra2{3s4\"busy\"}z", "LuaCMD",
       [](VADI& v) {
         EXPECT_EQ(v.LuaCMD({{"cmd", "x"}}), std::make_pair(std::string("busy"), false));
         EXPECT_EQ(v.Msg, "busy");
       }},
      {"value only on ok: ok", "Ra2{s2\"ok\"m1{i258;5}}z", "GetEffortEx",
       [](VADI& v) {
         EXPECT_EQ(v.GetEffortEx(Any(7), {258}, true), std::optional<PropMap>(PropMap{{258, 5}}));
         EXPECT_EQ(v.Msg, "before");
       }},
      {"value only on ok: not ok", "Ra2{s4\"busy\"m1{i258;5}}z", "GetEffortEx",
       [](VADI& v) {
         // The reply does carry a map, but a status other than "ok" discards it and goes to Msg.
         // On "ok" it is the reverse: the map is returned and Msg stays.
         EXPECT_EQ(v.GetEffortEx(Any(7), {258}, false), std::nullopt);
         EXPECT_EQ(v.Msg, "busy");
       }},
      {"value always", "Ra2{s4\"fail\"a2{12}}z", "GetClubOnlineUsers",
       [](VADI& v) {
         // a2{12} is a list of two one-digit integers, 1 and 2, not the number 12. Unlike
         // GetEffortEx, this member hands over its value even when the status is a failure.
         EXPECT_EQ(v.GetClubOnlineUsers(9), std::make_pair(std::vector<int64_t>{1, 2}, false));
         EXPECT_EQ(v.Msg, "fail");
       }},
      {"key on ok", "Ra2{s2\"ok\"s3\"k-1\"}z", "LockUser",
       [](VADI& v) {
         EXPECT_EQ(v.LockUser(7, {30}), std::make_pair(true, std::string("k-1")));
         EXPECT_EQ(v.Msg, "ok");
       }},
      {"no key otherwise", "Ra2{s6\"locked\"s3\"k-1\"}z", "LockUser",
       [](VADI& v) {
         // The key "k-1" is in the reply but must not reach the caller, who would otherwise hold a
         // key for a lock that was not taken.
         EXPECT_EQ(v.LockUser(7), std::make_pair(false, std::string()));
         EXPECT_EQ(v.Msg, "locked");
       }},
      {"result first", "Ra2{s3\"enc\"s2\"ok\"}z", "AesEncryptStr",
       [](VADI& v) {
         // Here the status is the second result, the opposite of LockUser; reading them in the
         // wrong order would make "enc" the status.
         EXPECT_EQ(v.AesEncryptStr("text", "key"), std::make_pair(std::string("enc"), true));
         EXPECT_EQ(v.Msg, "ok");
       }},
      {"plain", "Ra2{ti1500;}z", "PingIP",
       [](VADI& v) {
         // t is true and i1500; the integer after it, taken as nanoseconds.
         auto [ok, rtt] = v.PingIP("10.0.0.1");
         EXPECT_TRUE(ok);
         EXPECT_EQ(rtt, std::chrono::nanoseconds(1500));
         EXPECT_EQ(v.Msg, "before");
       }},
      {"plain error result", "Es3\"bad\"z", "AddUserRelation",
       [](VADI& v) {
         // Unlike AddAccount, this member returns its Error without copying the text to Msg.
         EXPECT_EQ(v.AddUserRelation(1, 2, {"follow"}).text(), "bad");
         EXPECT_EQ(v.Msg, "before");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAll(c.reply);
    // Rows share the facade, so the marker has to be restored or the previous row's Msg would be
    // compared.
    v->Msg = "before";
    c.check(*v);
    EXPECT_EQ(Only().method, c.method);
  }
}

TEST_F(FacadeTest, TrailingValuesAreSentAsSeparateArguments) {
  ReplyAll("Ri42;z");
  EXPECT_EQ(v->ProcedureGame("p_sum", {Any(1), Any("x")}), Any(42));
  Request r = Only();
  EXPECT_EQ(r.method, "Procedure");
  // Three arguments, not a name and a list: the trailing values are spread out in the request.
  EXPECT_EQ(r.args, (std::vector<Any>{Any("p_sum"), Any(1), Any("x")}));

  ReplyAll(kOK);
  EXPECT_TRUE(v->Kick(7, {true, false}));
  r = Only();
  // The call itself follows the first NUL in the body. a3{7tf} holds the user and the two flags
  // side by side, with no nested list.
  EXPECT_EQ(r.body.substr(r.body.find('\0') + 1), "Cs4\"Kick\"a3{7tf}z");
}

TEST_F(FacadeTest, SetUserInfoWithoutParamsMakesNoCall) {
  // Empty parameters give success at once, without asking the server, so Msg keeps its marker too.
  EXPECT_TRUE(v->SetUserInfo(Any(7), {}));
  EXPECT_EQ(v->Msg, "before");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(FacadeTest, OpDataXFoldsExtArgIntoOptions) {
  ReplyAll("Ra2{s2\"ok\"m{}}z");
  // The first three values are combined into one number: {1, 2} gives 3, and {1, 2, 4, 8} gives 7
  // because the fourth is left out.
  const struct {
    std::vector<int64_t> extArg;
    int64_t options;
  } cases[] = {
      {{}, 0}, {{5}, 5}, {{1, 2}, 3}, {{1, 2, 4, 8}, 7},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(v->OpDataX("receivecard", Any(7), {{258, 1}}, {"memo"}, c.extArg));
    Request r = Only();
    // opType, user, data, options, ext: the client info is not an argument.
    ASSERT_EQ(r.args.size(), 5u);
    EXPECT_EQ(r.args[3], Any(c.options));
    // The texts travel as one list argument, in contrast to the trailing values of Kick or
    // ProcedureGame.
    EXPECT_EQ(r.args[4], Any(Any::List{Any("memo")}));
  }
}

TEST_F(FacadeTest, OpDataXKeepsTheDataOfASuccessOnly) {
  server.SetScript([this](const Request&) {
    // Picks the reply by the number of requests recorded before the one being answered, so case 0
    // serves the first call.
    switch (server.RequestCount()) {
      case 0:
        return Action::Reply("Ra2{s2\"ok\"m1{i258;" + kDataValueClass + "o0{123}}}z");
      case 1:
        return Action::Reply("Ra2{s4\"busy\"m{}}z");
      default:  // a map with keys in another case
        return Action::Reply("Ra2{s2\"ok\"m1{i259;m3{s6\"Before\"4s5\"VALUE\"5s5\"after\"6}}}z");
    }
  });
  v->SetClientInfo(7, 8, 9);
  ASSERT_TRUE(v->OpDataX("receivecard", Any(7), {{258, 2}}, {}));
  EXPECT_EQ(v->Msg, "before");
  // The size is checked before the lookups below, because operator[] would add a null entry for a
  // missing key.
  ASSERT_EQ(v->LastOpDataRet.size(), 1u);
  ASSERT_NE(v->LastOpDataRet[258], nullptr);
  EXPECT_EQ(*v->LastOpDataRet[258], (DataValue{1, 2, 3}));
  EXPECT_EQ(Format(*v),
            "&{clientInfo:|7|8|9 Msg:before LastOpDataRet:map[258:{Before:1 Value:2 After:3}]}");

  EXPECT_FALSE(v->OpDataX("receivecard", Any(7), {{258, 2}}, {}));
  EXPECT_EQ(v->Msg, "busy");
  // A refused call leaves the data of the last success in place.
  EXPECT_EQ(v->LastOpDataRet.count(258), 1u);

  ASSERT_TRUE(v->OpDataX("receivecard", Any(7), {{259, 5}}, {}));
  // A new success replaces the map instead of merging into it: 258 is gone and only 259 remains.
  ASSERT_EQ(v->LastOpDataRet.size(), 1u);
  ASSERT_NE(v->LastOpDataRet[259], nullptr);
  EXPECT_EQ(*v->LastOpDataRet[259], (DataValue{4, 5, 6}));
}

TEST_F(FacadeTest, SetClientInfoAndReset) {
  EXPECT_EQ(v->SetClientInfo(1, 2, 3).ClientInfo(), "|1|2|3");
  // Puts an entry in so that Reset() has something to clear.
  v->LastOpDataRet[258] = std::make_shared<DataValue>();
  v->Reset();
  EXPECT_EQ(v->ClientInfo(), "");
  EXPECT_EQ(v->Msg, "");
  EXPECT_TRUE(v->LastOpDataRet.empty());
  EXPECT_EQ(Format(*v), "&{clientInfo: Msg: LastOpDataRet:map[]}");
}

TEST_F(FacadeTest, GuestLogin) {
  const struct {
    std::string status, json;
    // Empty means that no user may be returned: an id of 0, a missing id, text that is not JSON,
    // or a status other than "ok".
    std::optional<uint64_t> id;
  } cases[] = {
      {"ok", R"({"id":5,"username":"g5"})", 5},
      {"ok", R"({"id":0,"username":"g0"})", std::nullopt},
      {"ok", R"({"username":"g"})", std::nullopt},
      {"ok", "not json", std::nullopt},
      {"banned", R"({"id":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The JSON comes first and the status second, as in GuestLogin's remote signature.
    ReplyAll("Ra2{" + S(c.json) + S(c.status) + "}z");
    ::testing::internal::CaptureStderr();
    std::optional<User> u = v->GuestLogin("g", "dev", 3);
    ::testing::internal::GetCapturedStderr();
    // Msg takes the status even when the JSON yields no user, so Msg can be "ok" while the result
    // is empty.
    EXPECT_EQ(v->Msg, c.status);
    EXPECT_EQ(u.has_value(), c.id.has_value());
    if (u && c.id) {
      EXPECT_EQ(u->ID, *c.id);
    }
  }
}

TEST_F(FacadeTest, SmsCaptcha) {
  // Success needs exactly two entries and a true "success"; then Msg stays as it was. Msg changes
  // only when "success" is false and "msg" is a text: the third row turns it into "wrong code".
  const struct {
    std::string reply;
    bool ok;
    std::string msg;
  } cases[] = {
      {"Rm3{s7\"success\"ts3\"msg\"ux" "s1\"n\"1}z", false, "before"},  // three entries
      {"Rm2{s7\"success\"ts3\"msg\"ux}z", true, "before"},
      {"Rm2{s7\"success\"fs3\"msg\"s10\"wrong code\"}z", false, "wrong code"},
      {"Rm2{s7\"success\"1s3\"msg\"5}z", false, "before"},  // neither a bool nor a text
      {"Rm1{s7\"success\"t}z", false, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ReplyAll(c.reply);
    v->Msg = "before";
    EXPECT_EQ(v->SmsCaptcha("13800000000", "1234"), c.ok);
    EXPECT_EQ(v->Msg, c.msg);
  }
}

TEST_F(FacadeTest, CmdMsgSendsFormText) {
  ReplyAll(kOK);
  EXPECT_TRUE(v->CmdMsg(Any(7), {{"b", "2"}, {"a", "x y"}}));
  Request r = Only();
  ASSERT_EQ(r.args.size(), 2u);
  // Keys come out sorted, a before b although b was given first, and the space in "x y" becomes a
  // plus sign.
  EXPECT_EQ(r.args[1], Any("a=x+y&b=2"));
}

TEST_F(FacadeTest, Records) {
  ReplyAll("R" + S(R"({"id":9,"nick":"N","x":1})") + "z");
  User u = v->UserInfo(Any("token"));
  // The JSON also has a key "x" that the checks ignore; its presence must not spoil the decoding
  // of the others.
  EXPECT_EQ(u.ID, 9u);
  EXPECT_EQ(u.NickName, "N");
  EXPECT_EQ(v->Msg, "before");

  ReplyAll("Rs8\"not json\"z");
  ::testing::internal::CaptureStderr();
  u = v->UserInfo(Any(9));
  // Text that is not JSON does not throw: it is logged to stderr and the caller gets a default
  // User with ID 0.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Json Decode[not json] Error:"));
  EXPECT_EQ(u.ID, 0u);
  EXPECT_EQ(u.LoginData, nullptr);

  ReplyAll("R" + S(R"({"code":1,"info":{"idc":"hz"}})") + "z");
  gsdk::IPInfo ip = v->IPInfo("1.2.3.4");
  EXPECT_EQ(server.Requests().back().method, "IPInfoJSON");
  EXPECT_EQ(ip.Code, 1);
  EXPECT_EQ(ip.Info.IDC, "hz");
}

TEST_F(FacadeTest, RealAuth) {
  ReplyAll("R" + S(R"({"status":1,"verify":true})") + "z");
  RealauthResult r = v->RealAuth("id", "name");
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Verify);
  // On success Msg holds the raw JSON, not a status word.
  EXPECT_EQ(v->Msg, "{\"status\":1,\"verify\":true}");

  ReplyAll("Rs4\"oops\"z");
  r = v->RealAuth("id", "name");
  // A Status of -1 marks an answer that could not be parsed; Msg then carries the parse error.
  EXPECT_EQ(r.Status, -1);
  EXPECT_THAT(v->Msg, HasSubstr("parse error"));
}

TEST_F(FacadeTest, GetPropAnswers) {
  const struct {
    std::string reply;
    PropMap want;
  } cases[] = {
      {"Rm1{i258;i3000;}z", {{258, 3000}}},
      {"Rm1{i259;1}z", {{259, 1}}},  // no 258: absent, not 0
      {"Rnz", {}},
      {"Rm2{i258;l4294967296;i258;7}z", {{258, 7}}},  // a repeated key: the last wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ReplyAll(c.reply);
    // The answer is not filtered by the ids asked for: a reply with only 259 is returned as it is,
    // and a null reply gives an empty map.
    EXPECT_EQ(v->GetProp(Any(10086), {258}), c.want);
  }
}

// A reply may be anything: a call fails (throws, or returns the error for
// members with an error result); it never crashes.
TEST_F(FacadeTest, HostileRepliesFailTheCall) {
  // The rows cover values of the wrong type, a number beyond int64_t, counts far larger than the
  // data (2147483647 for one entry), a body cut short or empty, an unknown tag, and references to
  // a class or value never defined.
  const struct {
    std::string reply;
    std::function<void(VADI&)> call;
  } cases[] = {
      {"Rs3\"abc\"z", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Rm1{i258;s3\"abc\"}z", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Rm1{i258;l99999999999999999999;}z", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Rm2147483647{i258;1}z", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Rm1{i258;1", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Xz", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"", [](VADI& v) { v.GetProp(Any(7), {258}); }},
      {"Ri5;z", [](VADI& v) { v.OpDataX("receivecard", Any(7), {{258, 1}}, {}); }},
      {"Ra2{s2\"ok\"m1{i258;s1\"x\"}}z",
       [](VADI& v) { v.OpDataX("receivecard", Any(7), {{258, 1}}, {}); }},
      {"Ra2{s2\"ok\"m1{i258;o9{}}}z",  // an object of an undefined class
       [](VADI& v) { v.OpDataX("receivecard", Any(7), {{258, 1}}, {}); }},
      {"Ra{}z", [](VADI& v) { v.UserInfo(Any(7)); }},
      {"Rs2\"ok\"z", [](VADI& v) { v.SmsCaptcha("1", "2"); }},
      {"Ra2{s2\"ok\"a999999999{}}z", [](VADI& v) { v.GetClubOnlineUsers(1); }},
      {"Rr0;z", [](VADI& v) { v.Test("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ReplyAll(c.reply);
    EXPECT_THROW(c.call(*v), rpc::FatalError);
  }
  // Each failed call must have given back its place in the count of running calls.
  EXPECT_EQ(instance->GetConcurrent(), 0);

  ReplyAll("Ri5;z");
  // GetAccounts has an Error result, so the same kind of bad reply is returned here, with an empty
  // list, instead of thrown.
  auto [accounts, err] = v->GetAccounts(7);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(v->Msg, err.text());
}

// The gift step's forms: what the plain forms give, or the failed call's
// Error with its kind where they throw it.
TEST_F(FacadeTest, TryFormsGiveTheCallsErrorWithItsKind) {
  server.SetMethods(
      {{"GetProp", [](const Request&) { return Action::Reply("Rm1{i258;i3000;}z"); }},
       {"OpDataX", [](const Request&) { return Action::Reply("Ra2{s4\"busy\"m{}}z"); }}});
  Result<PropMap> props = v->TryGetProp(Any(7), {258});
  ASSERT_TRUE(props.ok()) << props.error().text();
  EXPECT_EQ(*props, (PropMap{{258, 3000}}));
  Result<bool> gift = v->TryOpDataX("receivecard", Any(7), {{258, 1}}, {});
  ASSERT_TRUE(gift.ok()) << gift.error().text();
  // Two layers: gift.ok() says that the call was completed, *gift whether the service accepted it.
  // A "busy" status is a completed call with the value false.
  EXPECT_FALSE(*gift);
  EXPECT_EQ(v->Msg, "busy");

  // Keeps the row without an answer short, since each of its calls has to wait for the timeout.
  instance->RPCClient().SetTimeout(200ms);
  const struct {
    const char* what;
    Action action;
    const char* text;  // null: the system's
    ErrorCode code;
  } cases[] = {
      {"the service's error", Action::Reply(FakeHproseServer::ErrorOf("refused")), "refused",
       ErrorCode::kPeer},
      {"not a reply", Action::Reply("Xz"), nullptr, ErrorCode::kMaybeSent},
      {"dropped under the call", Action::Close(), nullptr, ErrorCode::kMaybeSent},
      {"no answer", Action::NoReply(), "timeout", ErrorCode::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetScript([a = c.action](const Request&) { return a; });
    // Both Try forms and the throwing form are reduced to an Error, so that one set of checks
    // proves they agree on text and kind.
    const std::vector<std::function<Error()>> calls = {
        [&] { return v->TryGetProp(Any(7), {258}).error(); },
        [&] {
          return v->TryOpDataX("receivecard", Any(7), {{258, 1}}, {}).error();
        },
        [&] {
          try {
            v->OpDataX("receivecard", Any(7), {{258, 1}}, {});
          } catch (const rpc::FatalError& e) {
            EXPECT_EQ(e.error().text(), e.what());
            return e.error();
          }
          // Reached only if OpDataX did not throw; the empty Error then fails the ASSERT below.
          return Error();
        },
    };
    for (const auto& call : calls) {
      Error err = call();
      ASSERT_TRUE(err);
      if (c.text != nullptr) {
        EXPECT_EQ(err.text(), c.text);
      }
      EXPECT_EQ(err.code(), c.code) << err.text();
      // Without the wait, the next call could start on the connection that is just ending, and its
      // outcome would depend on timing.
      if (c.action.kind == Action::Kind::kClose) WaitForLoss();  // the next call reconnects
    }
  }
  // None of the failed calls touched Msg: it still has the status of the last completed one.
  EXPECT_EQ(v->Msg, "busy");
}

// The card-gift jobs' use, word for word.
TEST_F(FacadeTest, TheJobsUse) {
  server.SetMethods(
      {{"GetProp", [](const Request&) { return Action::Reply("Rm1{i258;i3000;}z"); }},
       {"OpDataX", [](const Request&) { return Action::Reply("Ra2{s2\"ok\"m{}}z"); }}});
  // gsdk::Client() below takes no instance and uses this default, which SetUp() has already
  // created through Facade().
  SetDefaultInstance(instance);
  const int64_t userID = 10086;
  const int64_t n = 2500;
  auto v = gsdk::Client();
  std::map<int64_t, int64_t> props = v->GetProp(hprose::Value(userID), {258});
  bool ok = v->OpDataX("receivecard", hprose::Value(userID), std::map<int64_t, int64_t>{{258, n}},
                       std::vector<std::string>{});
  EXPECT_EQ(props[258], 3000);
  EXPECT_TRUE(ok);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].prefix, reqs[0].prefix);  // no client info after the signature
  // With no extArg the options are sent as 0, and the empty vector is still sent as an empty list,
  // so the argument count stays at five.
  EXPECT_EQ(reqs[1].args, (std::vector<Any>{Any("receivecard"), Any(userID),
                                            Any(Any::Map{{Any(258), Any(n)}}), Any(0),
                                            Any(Any::List{})}));
  // Drops the default so that later code does not pick up an instance whose server ends with this
  // test.
  SetDefaultInstance(nullptr);
}

}  // namespace
}  // namespace crontab::gsdk::testing
