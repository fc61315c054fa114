// One table of call cases run through every transport, so that a new
// transport cannot skip one: each case gets a fresh test server and client of
// every kind and makes one call through the whole client stack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "gsdkclient/hprose/rpc/http_client.h"
#include "gsdkclient/hprose/rpc/socket_client.h"
#include "testing/apollo/test_certs.h"
#include "testing/hprose/fake_hprose_server.h"
#include "testing/peers/db_faults.h"

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using Kind = FakeHproseServer::Options::Kind;
using namespace std::chrono_literals;

constexpr size_t kMaxReply = 4096;

struct Peer {
  std::unique_ptr<FakeHproseServer> server;
  std::unique_ptr<BaseClient> client;
};

const std::string& TempDir() {
  static const std::string dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("transport_cases_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

const crontab::testing::TestCertificates& Certs() {
  static const auto certs = crontab::testing::MakeTestCertificates(TempDir(), "cases");
  if (!certs) throw std::runtime_error("openssl could not make the test certificates");
  return *certs;
}

TLSConfig Trusting() {
  TLSConfig c;
  c.CAFile = Certs().ca_file;
  return c;
}

FakeHproseServer::Options ServerOptions(Kind kind, bool tls) {
  static std::atomic<int> next{0};
  FakeHproseServer::Options o;
  o.kind = kind;
  if (kind == Kind::kUnix) o.unixPath = TempDir() + "/s" + std::to_string(next++) + ".sock";
  if (tls) {
    o.certFile = Certs().cert_file;
    o.keyFile = Certs().key_file;
  }
  return o;
}

const struct {
  const char* name;
  Peer (*make)();
} kTransports[] = {
    {"full-duplex TCP",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(), nullptr};
       auto c = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{p.server->URI()});
       c->MaxConcurrentRequests = 10;
       c->MaxFrameSize = kMaxReply;
       if (Error e = c->Init()) throw std::runtime_error(e.text());
       p.client = std::move(c);
       return p;
     }},
    {"half-duplex TCP",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(), nullptr};
       auto c = std::make_unique<TCPClient>(std::vector<std::string>{p.server->URI()});
       c->SetMaxReplySize(kMaxReply);
       p.client = std::move(c);
       return p;
     }},
    {"half-duplex Unix",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(ServerOptions(Kind::kUnix, false)), nullptr};
       auto c = std::make_unique<UnixClient>(std::vector<std::string>{p.server->URI()});
       c->SetMaxReplySize(kMaxReply);
       p.client = std::move(c);
       return p;
     }},
    {"half-duplex TLS",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(ServerOptions(Kind::kTCP, true)), nullptr};
       auto c = std::make_unique<TCPClient>(std::vector<std::string>{p.server->URI()});
       c->SetMaxReplySize(kMaxReply);
       c->SetTLSClientConfig(Trusting());
       p.client = std::move(c);
       return p;
     }},
    {"HTTP",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(ServerOptions(Kind::kHTTP, false)), nullptr};
       auto c = std::make_unique<HTTPClient>(std::vector<std::string>{p.server->URI()});
       c->SetMaxReplySize(kMaxReply);
       p.client = std::move(c);
       return p;
     }},
    {"HTTPS",
     [] {
       Peer p{std::make_unique<FakeHproseServer>(ServerOptions(Kind::kHTTP, true)), nullptr};
       auto c = std::make_unique<HTTPClient>(std::vector<std::string>{p.server->URI()});
       c->SetMaxReplySize(kMaxReply);
       c->SetTLSClientConfig(Trusting());
       p.client = std::move(c);
       return p;
     }},
};

std::string Hello() { return FakeHproseServer::ResultOf(hprose::Value(std::string("hi"))); }

// The peer's own error, whose text speaks of a refused connection: the
// request reached the peer all the same.
const char kPeerRefusal[] = "dial tcp 10.0.0.9:3306: connect: connection refused";

const struct {
  const char* name;
  Action (*reply)();
  std::chrono::milliseconds timeout;
  // Checks the call's outcome; returns what is wrong, or "".
  std::string (*check)(const CallResult& r);
  // Whether the request may have reached the peer, by the error's code.
  ErrorCode code;
} kCases[] = {
    {"plain", [] { return Action::Reply(Hello()); }, 5000ms,
     [](const CallResult& r) -> std::string {
       if (!r.err.ok()) return "error " + r.err.text();
       if (r.results.size() != 1 || std::any_cast<std::string>(r.results[0]) != "hi") {
         return "wrong result";
       }
       return "";
     },
     ErrorCode::kUnknown},
    {"error reply", [] { return Action::Reply(FakeHproseServer::ErrorOf(kPeerRefusal)); }, 5000ms,
     [](const CallResult& r) -> std::string {
       if (DialRefused(r.err)) return "taken for a refused dial";
       return r.err.text() == kPeerRefusal ? "" : "error " + r.err.text();
     },
     ErrorCode::kPeer},
    {"time-out", [] { return Action::NoReply(); }, 300ms,
     [](const CallResult& r) -> std::string {
       return r.err == ErrTimeout ? "" : "error " + r.err.text();
     },
     ErrorCode::kTimeout},
    {"peer gone", [] { return Action::Close(); }, 5000ms,
     [](const CallResult& r) -> std::string {
       if (r.err.ok() || r.err == ErrTimeout) return "error " + r.err.text();
       return "";
     },
     ErrorCode::kMaybeSent},
    {"oversized reply",
     [] {
       return Action::Reply(
           FakeHproseServer::ResultOf(hprose::Value(std::string(2 * kMaxReply, 'x'))));
     },
     5000ms,
     [](const CallResult& r) -> std::string {
       if (r.err.text().find("exceeds the limit of 4096 bytes") == std::string::npos) {
         return "error " + r.err.text();
       }
       return "";
     },
     ErrorCode::kMaybeSent},
};

TEST(TransportCasesTest, EveryTransportHandlesEveryCase) {
  for (const auto& t : kTransports) {
    for (const auto& c : kCases) {
      Peer p = t.make();
      const auto reply = c.reply;
      p.server->SetScript([reply](const FakeHproseServer::Request&) { return reply(); });
      InvokeSettings s;
      s.Timeout = c.timeout;
      s.ResultTypes = {ResultTypeOf<std::string>()};
      CallResult r = p.client->Invoke("Hello", {}, &s);
      EXPECT_EQ(c.check(r), "") << t.name << ", " << c.name;
      EXPECT_EQ(r.err.code(), c.code) << t.name << ", " << c.name << ": " << r.err.text();
      // A call that gave up may not have reached the server yet on a slow
      // machine; every other case has been answered by it.
      if (c.timeout >= 1000ms) {
        EXPECT_EQ(p.server->RequestCount(), 1u) << t.name << ", " << c.name;
      }
      if (!p.server->Requests().empty()) {
        EXPECT_EQ(p.server->Requests()[0].method, "Hello") << t.name << ", " << c.name;
      }
    }
  }
}

// Requests that surely never left, on every transport: the peer's host
// refused the connection (the full-duplex client dials in Init, which sends
// nothing), or the client was closed before the call. Both say "not sent",
// and the refusal is told apart from a peer's answer by its errno, not its
// text.
TEST(TransportCasesTest, EveryTransportSaysWhatNeverLeftWasNotSent) {
  for (const auto& t : kTransports) {
    {
      Peer p = t.make();
      p.server->Stop();
      auto* fullDuplex = dynamic_cast<FullDuplexTCPClient*>(p.client.get());
      Error err = fullDuplex != nullptr ? fullDuplex->Init() : p.client->Invoke("Hello", {}).err;
      EXPECT_EQ(err.code(), ErrorCode::kNotSent) << t.name << ": " << err.text();
      EXPECT_TRUE(DialRefused(err)) << t.name << ": " << err.text();
    }
    {
      Peer p = t.make();
      p.client->Close();
      Error err = p.client->Invoke("Hello", {}).err;
      EXPECT_TRUE(err == ErrClientIsAlreadyClosed) << t.name << ": " << err.text();
      EXPECT_EQ(err.code(), ErrorCode::kNotSent) << t.name;
      EXPECT_EQ(p.server->RequestCount(), 0u) << t.name;
    }
  }
}

// A subscription whose call the server never answers: removing it, or
// destroying the client, ends that pending call at once on every transport,
// not at its deadline an hour away (this test's own time limit, TIMEOUT in
// CMakeLists.txt, is far below it): the client's tasks end, nothing is
// delivered and no further call is made.
TEST(TransportCasesTest, EveryTransportCancelsAPendingPushCall) {
  for (const auto& t : kTransports) {
    for (const bool destroy : {false, true}) {
      const std::string what = std::string(t.name) + (destroy ? ", destroyed" : ", unsubscribed");
      Peer p = t.make();
      p.server->SetScript([](const FakeHproseServer::Request&) { return Action::NoReply(); });
      InvokeSettings s;
      s.Timeout = 1h;
      std::atomic<int> delivered{0};
      ASSERT_TRUE(
          p.client->Subscribe("news", "sub", &s, TopicCallback{{}, [&](Results, Error) {
                                                                 ++delivered;
                                                               }})
              .ok())
          << what;
      ASSERT_TRUE(p.server->WaitForRequests(1)) << what;
      if (destroy) {
        p.client.reset();
      } else {
        p.client->Unsubscribe("news", {"sub"});
        EXPECT_FALSE(p.client->IsSubscribed("news")) << what;
        p.client->WaitTasks();  // the subscription's round has ended
      }
      EXPECT_EQ(p.server->RequestCount(), 1u) << what;
      EXPECT_EQ(delivered.load(), 0) << what;
    }
  }
}

// Every transport over TCP against a port that drops connection attempts
// (the kernel would retry the SYN for minutes): the connect ends at the
// client's deadline with a time-out, for the full-duplex client in Init.
const struct {
  const char* name;
  // Connects (or calls) to `addr` ("127.0.0.1:<port>") with a 300 ms limit.
  Error (*attempt)(const std::string& addr);
  // The error wanted, for `addr`.
  std::string (*want)(const std::string& addr);
} kBlackHoled[] = {
    {"full-duplex TCP",
     [](const std::string& addr) {
       FullDuplexTCPClient c({"tcp4://" + addr + "/"});
       c.SetTimeout(300ms);
       return c.Init();
     },
     [](const std::string& addr) { return "dial tcp4 " + addr + ": i/o timeout"; }},
    {"half-duplex TCP",
     [](const std::string& addr) {
       TCPClient c({"tcp4://" + addr + "/"});
       c.SetTimeout(300ms);
       return c.Invoke("Hello", {}).err;
     },
     [](const std::string&) { return ErrTimeout.text(); }},
    {"half-duplex TLS",
     [](const std::string& addr) {
       TCPClient c({"tcp4://" + addr + "/"});
       c.SetTLSClientConfig(Trusting());
       c.SetTimeout(300ms);
       return c.Invoke("Hello", {}).err;
     },
     [](const std::string&) { return ErrTimeout.text(); }},
    {"HTTP",
     [](const std::string& addr) {
       HTTPClient c({"http://" + addr + "/"});
       c.SetTimeout(300ms);
       return c.Invoke("Hello", {}).err;
     },
     [](const std::string&) { return ErrTimeout.text(); }},
};

TEST(TransportCasesTest, EveryTCPTransportGivesUpConnectingToABlackHoledPort) {
  peers::BlackHole hole;
  ASSERT_NE(hole.port(), 0) << "could not make the black-holed port";
  for (const auto& t : kBlackHoled) {
    Error err = t.attempt(hole.Addr());
    EXPECT_EQ(err.text(), t.want(hole.Addr())) << t.name;
  }
}

}  // namespace
}  // namespace crontab::rpc
