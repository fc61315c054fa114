/*
 * Binds structs of std::function fields to a client with UseService, calls the resulting stubs
 * against a fake server, and compares what the server recorded with what the stubs returned. The
 * svc structs give the call shapes, and their RemoteMethods overloads list the fields to bind
 * along with their options. Each fixture test sets the server's answers, binds a struct and then
 * calls it, since a field can be called only once bound. The tests at the end need no remote call:
 * they check refused bindings and how option texts become InvokeSettings.
 */
#include "gsdkclient/hprose/rpc/service.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "testing/hprose/fake_hprose_server.h"

namespace svc {

using crontab::Error;
using crontab::rpc::Embedded;
using crontab::rpc::Method;
using crontab::rpc::SubService;
using crontab::rpc::Variadic;

struct ShopApi {
  std::function<std::string(int64_t)> Buy;
};
struct Common {
  std::function<Error()> Ping;
};
struct Acc {
  std::function<std::tuple<std::string, Error>(std::string)> Login;
  std::function<Error(std::string)> SignIn;
  ShopApi Shop;
  std::shared_ptr<ShopApi> Backup;
  Common Base;
  int Count;  // not a function or service: reset by binding
};
// The pointer parameter is unnamed: its type alone selects the overload, and no object is read.
inline auto RemoteMethods(const ShopApi*) { return std::make_tuple(Method("Buy", &ShopApi::Buy)); }
inline auto RemoteMethods(const Common*) { return std::make_tuple(Method("Ping", &Common::Ping)); }
// A SubService adds its name to the remote name, while Embedded adds none: Buy inside Shop becomes
// Shop_Buy, but Ping inside Base stays Ping. The name option replaces the field's own name. Count
// is not listed.
inline auto RemoteMethods(const Acc*) {
  return std::make_tuple(Method("Login", &Acc::Login),
                         Method("SignIn", &Acc::SignIn, {{"name", "sign_in"}}),
                         SubService("Shop", &Acc::Shop), SubService("Backup", &Acc::Backup),
                         Embedded(&Acc::Base));
}

struct Api {
  std::function<std::map<int, int64_t>(crontab::hprose::Value, std::vector<int>)> GetProp;
  std::function<int64_t(std::string, Variadic<int64_t>)> Sum;
  std::function<std::string(std::string)> Fail;
  // The leading callback makes the stub asynchronous and is not sent: the server sees the string
  // as argument 0. This callback takes the call's error itself; the one in AsyncNoErr has no place
  // for it.
  std::function<void(std::function<void(std::string, Error)>, std::string)> AsyncEcho;
  std::function<void(std::function<void(std::string)>, std::string)> AsyncNoErr;
  std::function<Error(int64_t*)> Bump;
  std::function<std::string()> Raw;
};
inline auto RemoteMethods(const Api*) {
  return std::make_tuple(Method("GetProp", &Api::GetProp), Method("Sum", &Api::Sum),
                         Method("Fail", &Api::Fail), Method("AsyncEcho", &Api::AsyncEcho),
                         Method("AsyncNoErr", &Api::AsyncNoErr),
                         Method("Bump", &Api::Bump, {{"byref", "true"}}),
                         Method("Raw", &Api::Raw, {{"result", "RAW"}}));
}

// The callback itself takes a Variadic, a shape that binding refuses.
struct BadAsync {
  std::function<void(std::function<void(Variadic<int>)>)> Cb;
};
inline auto RemoteMethods(const BadAsync*) { return std::make_tuple(Method("Cb", &BadAsync::Cb)); }

}  // namespace svc

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using hprose::Value;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{server.URI()});
    ASSERT_TRUE(client->Init().ok());
  }
  // Declared before the client, so it is destroyed after it and the client never outlives its
  // peer.
  FakeHproseServer server;
  std::unique_ptr<FullDuplexTCPClient> client;
};

TEST_F(ServiceTest, RemoteNamesWithNamespaces) {
  // Replying with the called name lets a stub's return value show which remote name it used. The
  // other methods get a null result, which stubs returning just an Error report as success.
  server.SetScript([](const FakeHproseServer::Request& r) {
    if (r.method.ends_with("Buy") || r.method.ends_with("Login")) {
      return Action::Reply(FakeHproseServer::ResultOf(Value(r.method)));
    }
    return Action::Reply("Rnz");
  });
  const struct {
    std::vector<std::string> ns;
    std::string login, sign_in, buy, backup_buy, ping;
  } cases[] = {
      {{"Acc"}, "Acc_Login", "Acc_sign_in", "Acc_Shop_Buy", "Acc_Backup_Buy", "Acc_Ping"},
      {{}, "Login", "sign_in", "Shop_Buy", "Backup_Buy", "Ping"},
  };
  for (const auto& c : cases) {
    svc::Acc acc;
    // A non-zero start, so that the zero checked below can come only from the binding.
    acc.Count = 5;
    if (c.ns.empty()) {
      client->UseService(&acc);
    } else {
      client->UseService(&acc, c.ns[0]);
    }
    EXPECT_EQ(acc.Count, 0);
    auto [login, err] = acc.Login("me");
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(login, c.login);
    EXPECT_TRUE(acc.SignIn("x").ok());
    // SignIn returns no text, so the name is read from the server's latest recorded request.
    EXPECT_EQ(server.Requests().back().method, c.sign_in);
    EXPECT_EQ(acc.Shop.Buy(1), c.buy);
    // Backup starts as a null pointer; binding has to create the ShopApi before its Buy can be
    // called.
    ASSERT_NE(acc.Backup, nullptr);
    EXPECT_EQ(acc.Backup->Buy(1), c.backup_buy);
    EXPECT_TRUE(acc.Base.Ping().ok());
    EXPECT_EQ(server.Requests().back().method, c.ping);
  }
  // Two namespace texts: none is used.
  svc::Acc two;
  UseService(*client, &two, std::string("A"), std::string("B"));
  EXPECT_EQ(two.Shop.Buy(1), "Shop_Buy");
}

TEST_F(ServiceTest, GetPropCallAndReplyBytes) {
  server.SetMethods({{"GetProp", [](const FakeHproseServer::Request&) {
                        return Action::Reply("Rm1{i258;i3000;}z");
                      }}});
  svc::Api api;
  client->UseService(&api);
  auto props = api.GetProp(Value(10086), {258});
  EXPECT_EQ(props, (std::map<int, int64_t>{{258, 3000}}));
  // The call carries the name with its length, 7, then a list of two arguments: the integer 10086
  // and a nested list holding 258.
  EXPECT_EQ(server.Requests().back().body, "Cs7\"GetProp\"a2{i10086;a1{i258;}}z");
}

TEST_F(ServiceTest, VariadicArgumentsAreSpread) {
  server.SetMethods({{"Sum", [](const FakeHproseServer::Request& r) {
                        int64_t sum = 0;
                        // Starts at 1 to skip the leading string. For {1, 2, 3} the server gets
                        // four arguments and returns 6; an empty Variadic adds no argument at all,
                        // not even an empty list, so one arrives and the sum is 0.
                        for (size_t i = 1; i < r.args.size(); ++i) sum += *r.args[i].ToInt64();
                        return Action::Reply(FakeHproseServer::ResultOf(Value(sum)));
                      }}});
  svc::Api api;
  client->UseService(&api);
  EXPECT_EQ(api.Sum("s", {1, 2, 3}), 6);
  EXPECT_EQ(server.Requests().back().args.size(), 4u);
  EXPECT_EQ(api.Sum("s", {}), 0);
  EXPECT_EQ(server.Requests().back().args.size(), 1u);
}

TEST_F(ServiceTest, StubWithoutErrorResultThrowsTheCallError) {
  svc::Api api;
  client->UseService(&api);
  server.SetMethods({{"Fail", [](const FakeHproseServer::Request&) {
                        return Action::Reply(FakeHproseServer::ErrorOf("service stopped"));
                      }}});
  // Fail returns a plain string with no room for an Error, so the stub has to throw the server's
  // error text as a FatalError.
  try {
    (void)api.Fail("x");
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "service stopped");
  }
  // A fatal error inside a handler is raised with its stack.
  client->AddInvokeHandler({[](const std::string&, const Args&, Context&,
                               const NextInvokeHandler&) -> CallResult {
    // Throws without calling the next handler. The stub was bound before this handler was added,
    // yet its calls still pass through it.
    throw std::runtime_error("handler broke");
  }});
  try {
    (void)api.Fail("x");
    ADD_FAILURE();
  } catch (const FatalError& e) {
    std::string text = e.what();
    // rfind from position 0 tests for a prefix: the message and a line break come first, and the
    // next check wants more text after them.
    EXPECT_EQ(text.rfind("handler broke\r\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("handler broke\r\n").size());
  }
}

TEST_F(ServiceTest, AsynchronousStubs) {
  server.SetMethods({
      {"AsyncEcho", [](const FakeHproseServer::Request& r) {
         return Action::Reply(FakeHproseServer::ResultOf(r.args.at(0)));
       }},
      {"AsyncNoErr", [](const FakeHproseServer::Request&) {
         return Action::Reply(FakeHproseServer::ErrorOf("refused"));
       }},
  });
  std::promise<std::string> on_error;
  auto event = std::make_shared<ClientEvent>();
  // A promise accepts one value, so this hook suits a test with a single failing call; a second
  // error would make set_value throw.
  event->OnError = [&](const std::string& name, const Error& err) {
    on_error.set_value(name + ":" + err.text());
  };
  client->SetEvent(event);
  svc::Api api;
  client->UseService(&api);
  std::promise<std::string> echoed;
  api.AsyncEcho([&](std::string s, Error err) { echoed.set_value(s + "|" + err.text()); }, "hi");
  EXPECT_EQ(echoed.get_future().get(), "hi|");
  std::promise<std::string> no_err;
  api.AsyncNoErr([&](std::string s) { no_err.set_value(s); }, "x");
  // The callback still runs when the call fails, with an empty string in place of the result; the
  // error goes to OnError instead.
  EXPECT_EQ(no_err.get_future().get(), "");
  EXPECT_EQ(on_error.get_future().get(), "AsyncNoErr:refused");
}

TEST_F(ServiceTest, ByRefArgumentReceivesTheValueSentBack) {
  server.SetMethods({{"Bump", [](const FakeHproseServer::Request& r) {
                        EXPECT_TRUE(r.byRef);
                        int64_t v = *r.args.at(0).ToInt64();
                        // The reply holds a null result followed by the argument list sent back.
                        // For 41 that list is a1{i42;}, and the stub writes 42 through the
                        // caller's pointer.
                        return Action::Reply("RnAa1{i" + std::to_string(v + 1) + ";}z");
                      }}});
  svc::Api api;
  client->UseService(&api);
  int64_t n = 41;
  EXPECT_TRUE(api.Bump(&n).ok());
  EXPECT_EQ(n, 42);
}

TEST_F(ServiceTest, RawResultMode) {
  server.SetMethods({{"Raw", [](const FakeHproseServer::Request&) {
                        return Action::Reply("Rs2\"ok\"z");
                      }}});
  svc::Api api;
  client->UseService(&api);
  // Raw mode returns the reply undecoded, with its leading R but without the closing z.
  EXPECT_EQ(api.Raw(), "Rs2\"ok\"");
}

TEST(UseServiceSetupTest, Refusals) {
  FakeHproseServer server;
  FullDuplexTCPClient client({server.URI()});
  try {
    // A typed null pointer is needed: from a bare nullptr the template could not deduce the struct
    // type.
    svc::Api* none = nullptr;
    client.UseService(none);
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "UseService: remoteService argument must be a pointer");
  }
  try {
    svc::BadAsync bad;
    // The refusal comes while binding, before Cb is ever called.
    client.UseService(&bad);
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "callback can't be variadic function");
  }
}

TEST(UseServiceSetupTest, OptionsBecomeSettings) {
  InvokeSettings s = SettingsFromOptions({{"byref", "T"},
                                          {"simple", "True"},
                                          {"idempotent", "1"},
                                          {"failswitch", "yes"},
                                          {"oneway", "TRUE"},
                                          {"jsoncompat", "true"},
                                          {"retry", "3"},
                                          {"timeout", "2000000"},
                                          {"result", "Serialized"},
                                          {"userdata", R"({"a":1,"b":"x"})"}});
  // Letter case does not matter, and T and 1 count as true as well; "yes" does not, so Failswitch
  // stays false.
  EXPECT_TRUE(s.ByRef && s.Simple && s.Idempotent && s.Oneway && s.JSONCompatible);
  EXPECT_FALSE(s.Failswitch);
  EXPECT_EQ(s.Retry, 3);
  // The timeout option is in nanoseconds: 2000000 is 2 ms.
  EXPECT_EQ(s.Timeout, std::chrono::milliseconds(2));
  EXPECT_EQ(s.Mode, ResultMode::Serialized);
  // JSON numbers are stored as double even when written as integers, so an any_cast to int would
  // throw.
  EXPECT_EQ(std::any_cast<double>(s.userData.at("a")), 1.0);
  EXPECT_EQ(std::any_cast<std::string>(s.userData.at("b")), "x");

  // Unusable texts raise no error: "x" leaves Retry at 0 and "odd" gives the Normal mode.
  InvokeSettings d = SettingsFromOptions({{"retry", "x"}, {"timeout", ""}, {"result", "odd"}});
  EXPECT_EQ(d.Retry, 0);
  EXPECT_EQ(d.Timeout.count(), 0);
  EXPECT_EQ(d.Mode, ResultMode::Normal);
  EXPECT_EQ(SettingsFromOptions({{"result", "rawwithendtag"}}).Mode, ResultMode::RawWithEndTag);
  EXPECT_EQ(RemoteName("SignIn", {{"name", ""}}, "Acc"), "Acc_SignIn");
}

TEST(UseServiceSetupTest, UserDataOption) {
  // Nested values keep the untyped shapes: arrays as vectors, objects as maps.
  InvokeSettings s = SettingsFromOptions({{"userdata", R"({"l":[true,null],"m":{"k":2}})"}});
  const auto& l = std::any_cast<const std::vector<std::any>&>(s.userData.at("l"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::any_cast<bool>(l[0]));
  // A JSON null keeps its place in the vector as an empty std::any.
  EXPECT_FALSE(l[1].has_value());
  EXPECT_EQ(std::any_cast<double>(std::any_cast<const UserDataMap&>(s.userData.at("m")).at("k")),
            2.0);

  // Anything but a readable JSON object gives no user data.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string bad_texts[] = {"", "{", "[1]", "7", "{\"a\":}", "{\"a\":" + deep + "}"};
  for (const std::string& bad : bad_texts) {
    EXPECT_TRUE(SettingsFromOptions({{"userdata", bad}}).userData.empty()) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace crontab::rpc
