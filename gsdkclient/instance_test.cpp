#include "gsdkclient/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/metrics/metrics.h"
#include "pkg/metrics/service.h"
#include "testing/vadi/vadi_peer.h"
#include "testing/vadi/vadi_test_fixture.h"

namespace crontab::gsdk::testing {
namespace {

using ::testing::HasSubstr;

// Hand-written from the format: the signed prefix of AppID 10001, key k3y.
const std::string kSig0 = "a6ab27bf6a8621613c4cecaf12926c86";  // md5("10001&1700000000&k3y")
const std::string kSig1 = "a0d23a129bab909019981b06a2d41a5c";  // md5("10001&1700000001&k3y")
const std::string kSig5 = "2e66e5e87d5875276ffcc828e2bd7d32";  // md5("10001&1700000005&k3y")
std::string Prefix(const std::string& stamp, const std::string& sig) {
  return "10001|" + stamp + "|" + sig;
}
const std::string kGetPropCall = "Cs7\"GetProp\"a2{i10086;a1{i258;}}z";

Option At(const std::string& ip, int64_t port) {
  Option o;
  o.IP = ip;
  o.Port = port;
  return o;
}

TEST(OptionTest, DefaultsAreWrittenBack) {
  FakeHproseServer server;
  const struct {
    int64_t maxConcurrent, interval, count;
    int64_t wantMaxConcurrent, wantInterval, wantCount;
  } cases[] = {
      {0, 0, 0, 51200, 500, 10},
      {-5, -3, -1, 51200, -3, -1},  // negatives of the retry settings stay
      {7, 20, 2, 7, 20, 2},
  };
  for (const auto& c : cases) {
    Option o = At("127.0.0.1", server.Port());
    o.MaxConcurrentRequests = c.maxConcurrent;
    o.RetryInterval = c.interval;
    o.RetryCount = c.count;
    std::shared_ptr<Instance> in = NewInstance(o);
    EXPECT_EQ(o.MaxConcurrentRequests, c.wantMaxConcurrent);
    EXPECT_EQ(o.RetryInterval, c.wantInterval);
    EXPECT_EQ(o.RetryCount, c.wantCount);
    EXPECT_EQ(o.MaxPoolSize, 0);
    EXPECT_EQ(in->option().RetryCount, c.wantCount);
  }
}

TEST(OptionTest, URI) {
  EXPECT_EQ(URIOf(At("h", 9000)), "tcp4://h:9000/");
}

TEST(OptionTest, FirstConnectionFailureIsFatal) {
  FakeHproseServer server;
  server.Stop();
  Option o = At("127.0.0.1", server.Port());
  try {
    NewInstance(o);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(dynamic_cast<const rpc::FatalError*>(&e), nullptr);
    EXPECT_THAT(e.what(), HasSubstr("connection refused"));
  }
}

TEST_F(VadiTest, PlainCallCarriesTheSignedPrefix) {
  ReplyAll("Rm1{i258;i3000;}z");
  auto v = Facade();
  EXPECT_EQ(instance->RPCClient().URI(), "tcp4://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(v->GetProp(Any(10086), {258}), (PropMap{{258, 3000}}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, Prefix("1700000000", kSig0) + std::string(1, '\0') + kGetPropCall);
  EXPECT_EQ(reqs[0].body.find("k3y"), std::string::npos);
}

TEST_F(VadiTest, OpDataXSendsClientInfoInThePrefixAndFiveArguments) {
  server.SetMethods({{"OpDataX", [](const Request&) { return Action::Reply("Ra2{s2\"ok\"m{}}z"); }},
                     {"GetProp", [](const Request&) { return Action::Reply("Rm{}z"); }}});
  auto v = Facade();
  v->SetClientInfo(7, 8, 9);
  ASSERT_TRUE(v->OpDataX("receivecard", Any(10086), {{258, 3000}}, {}));
  // The client info belongs to that call only.
  v->GetProp(Any(10086), {258});
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, Prefix("1700000000", kSig0) + "|7|8|9" + std::string(1, '\0') +
                              "Cs7\"OpDataX\"a5{s11\"receivecard\"i10086;m1{i258;i3000;}0a{}}z");
  EXPECT_EQ(reqs[0].args.size(), 5u);
  EXPECT_EQ(reqs[1].prefix, Prefix("1700000000", kSig0));
}

TEST_F(VadiTest, EachSecondHasItsOwnStampAndSignature) {
  ReplyAll("Rm{}z");
  auto v = Facade();
  v->GetProp(Any(10086), {258});
  SetOffset(1);
  v->GetProp(Any(10086), {258});
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].prefix, Prefix("1700000000", kSig0));
  EXPECT_EQ(reqs[1].prefix, Prefix("1700000001", kSig1));
}

TEST_F(VadiTest, ARetriedCallIsSignedAgain) {
  server.SetScript([this](const Request& r) {
    if (r.connection == 0) {
      SetOffset(5);  // the re-send happens "later"
      return Action::Reply("Es15\"service stopped\"z");
    }
    return Action::Reply("Ra2{s2\"ok\"m{}}z");
  });
  auto v = Facade();
  v->SetClientInfo(7, 8, 9);
  EXPECT_TRUE(v->OpDataX("receivecard", Any(10086), {{258, 3000}}, {}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].prefix, Prefix("1700000000", kSig0) + "|7|8|9");
  EXPECT_EQ(reqs[1].prefix, Prefix("1700000005", kSig5) + "|7|8|9");
  EXPECT_EQ(reqs[1].connection, 1);  // on the new connection
  EXPECT_EQ(reqs[1].args, reqs[0].args);
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{7}));
}

// Of the service's own answers only "service stopped" is sent again: any
// other may follow a call the service applied, whatever its text says (a
// refused connection or a closed client of the service's own included).
TEST_F(VadiTest, OfTheServicesAnswersOnlyServiceStoppedIsRetried) {
  const struct {
    std::string error;
    bool retried;
  } cases[] = {
      {"service stopped", true},
      {"dial tcp 10.1.1.1:9000: connect: connection refused", false},
      {"The Client is already closed", false},
      {"Service Stopped", false},
      {"service stopped ", false},
      {"timeout", false},
      {"EOF", false},
      {"insufficient balance", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHproseServer peer;
    peer.SetScript([&c](const Request& r) {
      if (r.connection == 0) return Action::Reply(FakeHproseServer::ErrorOf(c.error));
      return Action::Reply("Rs5\"hello\"z");
    });
    Option o = option;
    o.Port = peer.Port();
    auto v = Make(o)->NewClient();
    if (c.retried) {
      EXPECT_EQ(v->Test("x"), "hello");
      EXPECT_EQ(peer.RequestCount(), 2u);
    } else {
      try {
        v->Test("x");
        ADD_FAILURE() << "no exception";
      } catch (const rpc::FatalError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(e.error().code(), ErrorCode::kPeer);
      }
      EXPECT_EQ(peer.RequestCount(), 1u);
    }
  }
}

TEST_F(VadiTest, TimeoutIsNotRetried) {
  server.SetScript([](const Request&) { return Action::NoReply(); });
  auto v = Facade();
  instance->RPCClient().SetTimeout(50ms);
  try {
    v->Test("x");
    ADD_FAILURE() << "no exception";
  } catch (const rpc::FatalError& e) {
    EXPECT_STREQ(e.what(), "timeout");
    EXPECT_EQ(e.error().code(), ErrorCode::kTimeout);
  }
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(VadiTest, ACallWhoseConnectionDropsIsNotResent) {
  server.SetScript([](const Request& r) {
    if (r.connection == 0) return Action::Close();
    return Action::Reply("Rs5\"hello\"z");
  });
  auto v = Facade();
  try {
    v->Test("gift");
    ADD_FAILURE() << "no exception";
  } catch (const rpc::FatalError& e) {
    EXPECT_EQ(e.error().code(), ErrorCode::kMaybeSent) << e.what();
  }
  EXPECT_EQ(server.RequestCount(), 1u);
  // The next call finds the connection gone, reconnects and goes through.
  WaitForLoss();
  EXPECT_EQ(v->Test("next"), "hello");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection, 1);
}

// The value of one series on the metrics page.
double Series(const std::string& name) {
  metrics::RegisterService();
  const std::string page = metrics::Default().Render();
  const size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size() + 2));
}

TEST_F(VadiTest, PeerRestartReconnectsAndSendsOnce) {
  ReplyAll("Rs5\"hello\"z");
  auto v = Facade();
  const double reconnects = Series("crontab_vadi_reconnects_total");
  const double calls = Series("crontab_vadi_call_duration_seconds_count");
  ASSERT_EQ(v->Test("up"), "hello");
  EXPECT_TRUE(instance->Connected());
  server.Stop();
  WaitForLoss();
  EXPECT_FALSE(instance->Connected());
  server.Start();
  EXPECT_EQ(v->Test("x"), "hello");
  EXPECT_TRUE(instance->Connected());
  EXPECT_EQ(Series("crontab_vadi_reconnects_total"), reconnects + 1);
  EXPECT_EQ(Series("crontab_vadi_call_duration_seconds_count"), calls + 2);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the refused attempt never reached the wire
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_TRUE(Pauses().empty());
}

// The card gift's calls against the VADI test peer, which applies OpDataX
// and keeps the users' counts.
class VadiPeerTest : public VadiTest {
 protected:
  using Fault = fakes::VadiPeer::Fault;
  VadiPeerTest() { option.Port = peer.Port(); }

  Result<bool> Gift(VADI& v) { return v.TryOpDataX("receivecard", Any(kUser), {{258, 2500}}, {}); }

  static constexpr int64_t kUser = 10086;
  fakes::VadiPeer peer{"10001", "k3y"};
};

// The service applied the gift, then answered an error of its own that
// speaks of a refused connection: sent again, the user would get a second
// gift. The call ends with the service's error.
TEST_F(VadiPeerTest, AnAppliedCallAnsweredWithARefusalIsNotSentAgain) {
  peer.OnOpDataX(kUser, Fault::kErrorAfter, 1);
  auto v = Facade();
  Result<bool> r = Gift(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fakes::VadiPeer::kErrorAfterText);
  EXPECT_EQ(r.error().code(), ErrorCode::kPeer);
  EXPECT_EQ(peer.Calls("OpDataX"), 1);
  EXPECT_EQ(peer.Gifts().size(), 1u);
  EXPECT_EQ(peer.Cards(kUser), 2500);
  EXPECT_TRUE(Pauses().empty());
}

// The service is down when the gift is made and back during the call's
// first pause: the refused reconnect is tried again, and the gift goes out
// once, on the new connection.
TEST_F(VadiPeerTest, ALocallyRefusedConnectionIsRetriedAndTheCallGoesOutOnce) {
  auto v = Facade();
  ASSERT_TRUE(v->TryGetProp(Any(kUser), {258}).ok());
  peer.server().Stop();
  WaitForLoss();
  clock_->OnNextPause([this] { peer.server().Start(); });
  Result<bool> r = Gift(*v);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{7}));  // after the one refused reconnect
  EXPECT_EQ(peer.Calls("OpDataX"), 1);
  EXPECT_EQ(peer.Cards(kUser), 2500);
  EXPECT_TRUE(instance->Connected());
}

// With no call made, a lost connection is made again in the background
// within 30 s of the service's return (on the process clock, which the test
// moves), and counted as a reconnect; while connected the background turns
// change nothing.
TEST_F(VadiPeerTest, ALostConnectionIsMadeAgainWithoutACall) {
  auto v = Facade();
  ASSERT_TRUE(v->TryGetProp(Any(kUser), {258}).ok());
  const double reconnects = Series("crontab_vadi_reconnects_total");
  clock::ManualClock& time = clock_->manual();
  ASSERT_TRUE(time.AdvanceToNextWake(time.Now() + 30s));
  time.WaitForSleeper();  // that turn is over
  EXPECT_EQ(Series("crontab_vadi_reconnects_total"), reconnects);

  peer.server().Stop();
  WaitForLoss();
  EXPECT_FALSE(instance->Connected());
  peer.server().Start();
  const auto back = time.Now();
  ASSERT_TRUE(time.AdvanceToNextWake(back + 30s));
  for (int i = 0; i < 2000 && !instance->Connected(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(instance->Connected());
  EXPECT_EQ(Series("crontab_vadi_reconnects_total"), reconnects + 1);
  EXPECT_EQ(peer.Calls("GetProp"), 1);

  ASSERT_TRUE(v->TryGetProp(Any(kUser), {258}).ok());
  EXPECT_EQ(peer.server().Requests().back().connection, 1);  // on the background's connection
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(VadiTest, ServiceDownEndsAfterTheFailedReconnects) {
  const struct {
    int64_t retryCount;
    std::vector<int64_t> pauses;
  } cases[] = {
      {3, {7, 7, 7}},  // four reconnects, three pauses, then the reconnect's error
      {-1, {}},        // the first failed reconnect ends the call
  };
  ReplyAll("Rs5\"hello\"z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryCount);
    Option o = option;
    o.RetryCount = c.retryCount;
    instance = Make(o);
    auto v = instance->NewClient();
    ASSERT_EQ(v->Test("up"), "hello");
    const size_t pausesBefore = Pauses().size();
    server.Stop();
    WaitForLoss();
    try {
      v->Test("x");
      ADD_FAILURE() << "no exception";
    } catch (const rpc::FatalError& e) {
      EXPECT_THAT(e.what(), HasSubstr("connection refused"));
    }
    const std::vector<int64_t> all = Pauses();
    EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<long>(pausesBefore), all.end()),
              c.pauses);
    EXPECT_EQ(instance->GetConcurrent(), 0);
    server.Start();
  }
}

TEST_F(VadiTest, ServiceStoppedForeverEndsAfterTheResendBound) {
  const struct {
    int64_t retryCount;
    size_t requests;
  } cases[] = {
      {3, 4},   // the first send and max(3, 1) re-sends
      {-1, 2},  // max(-1, 1) = 1 re-send
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryCount);
    FakeHproseServer peer;
    peer.SetScript([](const Request&) { return Action::Reply("Es15\"service stopped\"z"); });
    Option o = option;
    o.Port = peer.Port();
    o.RetryCount = c.retryCount;
    const size_t pausesBefore = Pauses().size();
    auto v = Make(o)->NewClient();
    try {
      v->Test("x");
      ADD_FAILURE() << "no exception";
    } catch (const rpc::FatalError& e) {
      EXPECT_STREQ(e.what(), "service stopped");
    }
    EXPECT_EQ(peer.RequestCount(), c.requests);
    EXPECT_EQ(Pauses().size() - pausesBefore, c.requests - 1);  // one before each re-send
  }
}

TEST_F(VadiTest, SlowCallsAreReported) {
  server.SetScript([](const Request&) { return Action::Reply("Rs5\"hello\"z", 20ms); });
  const struct {
    int64_t slowLimit;
    std::string line;
  } cases[] = {
      {1, "[Test] vadi call times exceeds 1 seconds\n"},  // counted in milliseconds
      {0, ""},                                            // not timed
      {3600000, ""},
  };
  for (const auto& c : cases) {
    Option o = option;
    o.SlowLimit = c.slowLimit;
    auto v = Make(o)->NewClient();
    ::testing::internal::CaptureStdout();
    v->Test("x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST_F(VadiTest, DefaultInstance) {
  SetDefaultInstance(nullptr);
  try {
    Client();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vadi: not connected");
  }

  ReplyAll("Rs5\"hello\"z");
  Option o = option;
  o.RetryCount = 0;
  Connect(o);
  EXPECT_EQ(o.RetryCount, 10);
  ASSERT_NE(DefaultInstance(), nullptr);
  auto v = Client();
  // A facade keeps its instance: replacing the default does not break it.
  std::weak_ptr<Instance> weak = DefaultInstance();
  SetDefaultInstance(nullptr);
  EXPECT_EQ(DefaultInstance(), nullptr);
  EXPECT_EQ(v->Test("x"), "hello");
  v.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(VadiTest, FacadePool) {
  ReplyAll("Rs2\"ok\"z");
  Option o = option;
  o.MaxPoolSize = 1;
  std::shared_ptr<Instance> in = Make(o);
  auto v = in->GetClient();
  VADI* raw = v.get();
  v->SetClientInfo(1, 2, 3);
  ASSERT_TRUE(v->Dissolve(5));
  in->PutClient(std::move(v));
  in->PutClient(in->NewClient());  // beyond MaxPoolSize: dropped
  in->PutClient(Make(option)->NewClient());  // another instance's: dropped

  auto again = in->GetClient();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Msg, "");
  EXPECT_EQ(again->ClientInfo(), "");
  EXPECT_TRUE(again->Dissolve(6));
  EXPECT_NE(in->GetClient().get(), raw);  // the pool held only that one

  // Pooled facades do not keep their instance alive.
  in->PutClient(std::move(again));
  std::weak_ptr<Instance> weak = in;
  in.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace crontab::gsdk::testing
