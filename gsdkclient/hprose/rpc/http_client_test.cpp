/*
 * Drives HTTPClient through real HTTP exchanges with a fake server, checking both what the caller
 * gets back and what the server recorded. Most tests share a fixture holding one server and one
 * client on its URI; a script installed on the server decides for each request whether to reply,
 * hold the reply or stay silent. Bodies mostly go through SendAndReceive as raw bytes, so they
 * need not be valid Hprose; tests that need decoding or TLS use Invoke. Recorded requests are read
 * by index, which relies on those calls having run one after another.
 */
#include "gsdkclient/hprose/rpc/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "gsdkclient/hprose/rpc/errors.h"
#include "testing/apollo/test_certs.h"
#include "testing/hprose/fake_hprose_server.h"

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using namespace std::chrono_literals;

FakeHproseServer::Options HTTPOptions() {
  FakeHproseServer::Options o;
  o.kind = FakeHproseServer::Options::Kind::kHTTP;
  return o;
}

// Gives one value even if the header was sent several times, so repeats are checked with count().
// An absent header and an empty value both read as "".
std::string HeaderOf(const FakeHproseServer::Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientTest() : server(HTTPOptions()), client({server.URI()}) {}

  // Sends body as it stands, without Invoke's encoding and decoding. The data map becomes the
  // call's user data, which is how a test passes "httpHeader" in and reads it back through after.
  FilterResult Exchange(HTTPClient& c, std::string body, UserDataMap data = {},
                        std::chrono::nanoseconds timeout = 5s, UserDataMap* after = nullptr) {
    InvokeSettings s;
    s.Timeout = timeout;
    s.SetUserData(std::move(data));
    auto ctx = c.GetClientContext(&s);
    FilterResult r = c.SendAndReceive(body, *ctx);
    // Copied before the context is handed back, because ctx is empty after the move.
    if (after != nullptr) *after = ctx->UserData();
    c.PutClientContext(std::move(ctx));
    return r;
  }
  FilterResult Exchange(std::string body) { return Exchange(client, std::move(body)); }

  // Declared before client: the URI is ready when the client is built, and the client is destroyed
  // while the server still exists.
  FakeHproseServer server;
  HTTPClient client;
};

TEST_F(HTTPClientTest, HeadersOfTheClientAndOfTheCall) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    Action a = Action::Reply(r.body);
    // Two spellings of one name must end up under a single canonical key, with their values in
    // order.
    a.headers = {{"X-Reply", "one"}, {"x-reply", "two"}};
    return a;
  });
  client.Header["x-client"] = {"c1", "c2"};
  // The client's own content type must not win or be sent as a second header, hence the count of 1
  // below.
  client.Header["content-type"] = {"text/plain"};
  UserDataMap after;
  FilterResult r =
      Exchange(client, "with", {{"httpHeader", HeaderMap{{"X-Call", {"yes"}}}}}, 5s, &after);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.data, "with");
  ASSERT_TRUE(Exchange("without").err.ok());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/hprose");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Length"), "4");
  EXPECT_EQ(reqs[0].headers.count("X-Client"), 2u);
  EXPECT_EQ(HeaderOf(reqs[0], "X-Call"), "yes");
  EXPECT_EQ(HeaderOf(reqs[1], "X-Call"), "");  // sent with its own call only
  EXPECT_EQ(HeaderOf(reqs[1], "Content-Type"), "application/hprose");

  // After the call the key holds the response's headers.
  const auto* got = std::any_cast<HeaderMap>(&after["httpHeader"]);
  // The pointer form of any_cast gives null when the key holds another type, so a wrong type fails
  // here without throwing.
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(got->contains("X-Reply"));
  EXPECT_EQ(got->at("X-Reply"), (std::vector<std::string>{"one", "two"}));
  // The response's headers replace the map the call was given; they are not merged into it.
  EXPECT_FALSE(got->contains("X-Call"));
}

// The client keeps the default limit of 10, so ten held calls fill every place and the eleventh
// cannot reach the server.
TEST_F(HTTPClientTest, EleventhCallWaitsForAPlace) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  std::vector<std::future<FilterResult>> calls;
  for (int i = 0; i < 11; ++i) {
    // Each call blocks until its reply is released, so each needs its own thread; a deferred task
    // would not start before get().
    calls.push_back(
        std::async(std::launch::async, [this, i] { return Exchange("c" + std::to_string(i)); }));
  }
  ASSERT_TRUE(server.WaitForRequests(10));
  EXPECT_FALSE(server.WaitForRequests(11, 100ms));
  // The ten replies free their places. The eleventh request then arrives and is held in turn,
  // which is why a second release follows.
  server.ReleaseHeld();
  ASSERT_TRUE(server.WaitForRequests(11));
  server.ReleaseHeld();
  for (auto& c : calls) EXPECT_TRUE(c.get().err.ok());
}

TEST_F(HTTPClientTest, ErrorStatusWithAnHproseBodyIsDecoded) {
  server.SetScript([](const FakeHproseServer::Request&) {
    Action a = Action::Reply(FakeHproseServer::ResultOf(hprose::Value(std::string("fine"))));
    a.status = 500;
    return a;
  });
  InvokeSettings s;
  // Has the result decoded as std::string, the type the any_cast below requires.
  s.ResultTypes = {ResultTypeOf<std::string>()};
  CallResult r = client.Invoke("Any", {}, &s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(r.results[0]), "fine");
}

TEST_F(HTTPClientTest, CookieJarIsSharedUnlessDisabled) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    Action a = Action::Reply(r.body);
    // Only the "login" reply sets the cookie; Path=/ makes it apply to every path of the server.
    if (r.body == "login") a.headers = {{"Set-Cookie", "jar_test=ok; Path=/"}};
    return a;
  });
  HTTPClient other({server.URI()});
  // The flag is read when a client is built, so it is set around this one constructor. It is put
  // back at once, or clients built later in the process would get private jars too.
  DisableGlobalCookie = true;
  HTTPClient alone({server.URI()});
  DisableGlobalCookie = false;
  ASSERT_TRUE(Exchange("login").err.ok());
  ASSERT_TRUE(Exchange(other, "other").err.ok());
  ASSERT_TRUE(Exchange(alone, "alone").err.ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(HeaderOf(reqs[1], "Cookie"), "jar_test=ok");
  EXPECT_EQ(HeaderOf(reqs[2], "Cookie"), "");
}

TEST_F(HTTPClientTest, CompressionSwitch) {
  const std::string big(100000, 'a');
  server.SetScript([&](const FakeHproseServer::Request&) { return Action::Reply(big); });
  ASSERT_EQ(Exchange("plain").data, big);
  client.SetCompression(true);
  ASSERT_EQ(Exchange("gzip").data, big);
  auto reqs = server.Requests();
  // The data is the same either way, so the switch is seen in what the request offers to accept.
  EXPECT_EQ(HeaderOf(reqs[0], "Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_NE(HeaderOf(reqs[1], "Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(HTTPClientTest, ReplyOverTheLimitIsAnError) {
  // One byte over the limit of 100,000 set below. A run of equal letters compresses to far less
  // than that, so counting compressed bytes would not catch it.
  const std::string big(100001, 'a');
  server.SetScript([&](const FakeHproseServer::Request&) { return Action::Reply(big); });
  client.SetMaxReplySize(100000);
  for (bool compressed : {false, true}) {  // counted after decompression
    client.SetCompression(compressed);
    FilterResult r = Exchange("big");
    EXPECT_NE(r.err.text().find("reply body exceeds the limit of 100000 bytes"), std::string::npos)
        << r.err.text();
    EXPECT_TRUE(r.data.empty());
  }
}

TEST_F(HTTPClientTest, SlowServerTimesOut) {
  server.SetScript([](const FakeHproseServer::Request&) { return Action::NoReply(); });
  // The 50 ms deadline replaces the helper's 5 s and keeps the test short.
  EXPECT_EQ(Exchange(client, "x", {}, 50ms).err, ErrTimeout);
}

TEST(HTTPSClientTest, CertificateIsVerified) {
  // The process id keeps test processes running at the same time out of each other's certificate
  // directory.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("https_test_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  auto certs = crontab::testing::MakeTestCertificates(dir, "https");
  ASSERT_TRUE(certs.has_value());
  FakeHproseServer::Options o = HTTPOptions();
  o.certFile = certs->cert_file;
  o.keyFile = certs->key_file;
  FakeHproseServer server(o);
  HTTPClient client({server.URI()});
  ASSERT_TRUE(client.TLSClientConfig().has_value());  // default settings for https

  InvokeSettings s;
  s.Mode = ResultMode::RawWithEndTag;
  // The test authority is not among the system's, so the default settings must refuse this server.
  CallResult refused = client.Invoke("Echo", {}, &s);
  EXPECT_FALSE(refused.err.ok());
  TLSConfig trusted;
  trusted.CAFile = certs->ca_file;
  // The same client then succeeds: new TLS settings apply to the next request without rebuilding
  // it.
  client.SetTLSClientConfig(trusted);
  CallResult r = client.Invoke("Echo", {}, &s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  std::filesystem::remove_all(dir);
}

TEST(HTTPClientKindTest, Schemes) {
  EXPECT_THROW(HTTPClient({"tcp://127.0.0.1:1/"}), FatalError);
  // Each scheme is valid alone; mixing them in one list is what is refused.
  EXPECT_THROW(HTTPClient({"http://a/", "https://b/"}), FatalError);
  EXPECT_EQ(CanonicalHeaderKey("x-my-HEADER"), "X-My-Header");
}

}  // namespace
}  // namespace crontab::rpc
