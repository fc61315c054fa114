/*
 * Checks the half-duplex client at two levels: the frame functions against in-memory streams, and
 * TCPClient with its connection pool against a fake server. A connection carries one call at a
 * time, so concurrency comes from opening more connections up to the pool size, and callers beyond
 * that wait. The pool tests script the server to hold replies, wait until the expected requests
 * have arrived, then release them, which fixes the order of events without guessing at timing.
 * Connection counts on both sides then show whether a connection was reused, dropped or replaced.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/half_duplex_transport.h"
#include "gsdkclient/hprose/rpc/socket_client.h"
#include "testing/hprose/fake_hprose_server.h"

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using namespace std::chrono_literals;

// Keeps each Write as its own entry, so a test sees where the frame was split and not just its
// bytes.
struct RecordingWriter : ByteWriter {
  Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return Error();
  }
  std::vector<std::string> writes;
};

// Hands out what is left of the string, then 0 bytes, which stands for the end of the stream.
struct StringReader : ByteReader {
  explicit StringReader(std::string s) : data(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
  std::string data;
  size_t pos = 0;
};

// The four header bytes count towards the first write. A body of 1400 still goes out whole as 1404
// bytes; at 1401 the first write takes the header and 1020 body bytes, 1024 in all, and the second
// the remaining 381.
TEST(HalfDuplexFrameTest, WritePatternFollowsTheBodyLength) {
  const struct {
    size_t n;
    std::vector<size_t> writes;
  } cases[] = {
      {0, {4}},       {508, {512}},   {509, {513}},        {1020, {1024}},
      {1021, {1025}}, {1400, {1404}}, {1401, {1024, 381}}, {5000, {1024, 3980}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    std::string body(c.n, 'x');
    ASSERT_TRUE(hdSendData(w, body).ok());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& s : w.writes) {
      sizes.push_back(s.size());
      joined += s;
    }
    EXPECT_EQ(sizes, c.writes) << "n=" << c.n;
    // The header is the body length alone, high byte first: 1401 is 0x579, so the bytes are 00 00
    // 05 79.
    EXPECT_EQ(joined.substr(0, 4),
              std::string({static_cast<char>(c.n >> 24), static_cast<char>(c.n >> 16),
                           static_cast<char>(c.n >> 8), static_cast<char>(c.n)}));
    EXPECT_EQ(joined.substr(4), body) << "n=" << c.n;
  }
}

// An end exactly before the header or before the body reads as "EOF", an end inside either as
// "unexpected EOF". The literals are split after the length byte because a hex escape would
// swallow a following "ab", and the s suffix keeps their zero bytes.
TEST(HalfDuplexFrameTest, ReadRefusesWhatItCannotTrust) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string stream;
    const char* body;  // null: an error is expected
    std::string err;
  } cases[] = {
      {"whole frame",
       "\0\0\0\x03"
       "abcz"s,
       "abc", ""},
      {"empty body", "\0\0\0\0"s, "", ""},
      {"nothing", "", nullptr, "EOF"},
      {"half a header", "\0\0"s, nullptr, "unexpected EOF"},
      {"header only", "\0\0\0\x05"s, nullptr, "EOF"},
      {"short body",
       "\0\0\0\x05"
       "ab"s,
       nullptr, "unexpected EOF"},
      {"length above the limit",
       "\x7f\xff\xff\xff"
       "ab"s,
       nullptr, "frame length 2147483647 exceeds the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    StringReader r(c.stream);
    Result<std::string> got = hdRecvData(r, 1024);
    if (c.body != nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.body) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.err) << c.name;
    }
  }
}

class HalfDuplexTest : public ::testing::Test {
 protected:
  // The server is declared before the client, so it is already up when its URI is read here, and
  // it outlives the client on teardown.
  HalfDuplexTest() : client({server.URI()}) {}

  FilterResult Exchange(std::string body, std::chrono::nanoseconds timeout = 5s) {
    InvokeSettings s;
    s.Timeout = timeout;
    auto ctx = client.GetClientContext(&s);
    FilterResult r = client.SendAndReceive(body, *ctx);
    client.PutClientContext(std::move(ctx));
    return r;
  }
  std::future<FilterResult> ExchangeAsync(std::string body) {
    return std::async(std::launch::async, [this, body] { return Exchange(body); });
  }
  // Waits (up to 5 s) until the transport has n connections open.
  bool WaitForConnCount(int n) {
    for (int i = 0; i < 500 && client.transport()->ConnCount() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return client.transport()->ConnCount() == n;
  }

  FakeHproseServer server;
  TCPClient client;
};

TEST_F(HalfDuplexTest, ThirdCallWaitsForAPooledConnectionAndReusesIt) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  client.SetMaxPoolSize(2);
  auto a = ExchangeAsync("a");
  auto b = ExchangeAsync("b");
  ASSERT_TRUE(server.WaitForRequests(2));
  auto c = ExchangeAsync("c");
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(server.RequestCount(), 2u);
  // The script holds every request, so this frees only a and b; c is held in its turn once it gets
  // a connection and needs the second release.
  server.ReleaseHeld();
  EXPECT_EQ(a.get().data, "a");
  EXPECT_EQ(b.get().data, "b");
  ASSERT_TRUE(server.WaitForRequests(3));
  server.ReleaseHeld();
  EXPECT_EQ(c.get().data, "c");
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(client.transport()->ConnCount(), 2);
  for (const auto& r : server.Requests()) EXPECT_FALSE(r.fullDuplex);
}

TEST_F(HalfDuplexTest, WaitingCallerGivesUpAtItsDeadline) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  client.SetMaxPoolSize(1);
  auto held = ExchangeAsync("held");
  ASSERT_TRUE(server.WaitForRequests(1));
  // The held call keeps the only connection under its 5 s limit, so this one runs out of time
  // while queuing and sends nothing.
  EXPECT_EQ(Exchange("waiting", 50ms).err, ErrTimeout);
  EXPECT_EQ(server.RequestCount(), 1u);
  server.ReleaseHeld();
  EXPECT_EQ(held.get().data, "held");
}

TEST_F(HalfDuplexTest, TimedOutCallClosesItsConnection) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    return r.body == "slow" ? Action::NoReply() : Action::Reply(r.body);
  });
  EXPECT_EQ(Exchange("slow", 50ms).err, ErrTimeout);
  // Frames carry no request id, so a late reply on a kept connection would be taken for the next
  // call's answer.
  EXPECT_EQ(client.transport()->ConnCount(), 0);
  EXPECT_EQ(Exchange("next").data, "next");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(HalfDuplexTest, IdleConnectionIsClosedAndTheNextCallOpensANewOne) {
  client.SetIdleTimeout(20ms);
  ASSERT_EQ(Exchange("one").data, "one");
  // The idle close comes some time after the reply, hence the polling.
  ASSERT_TRUE(WaitForConnCount(0));
  ASSERT_EQ(Exchange("two").data, "two");
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(HalfDuplexTest, RepliesOverTheLimitFailAndTheirConnectionIsDropped) {
  client.SetMaxReplySize(16);
  server.SetScript([](const FakeHproseServer::Request& r) {
    // Announces 0x40000000 = 1073741824 bytes but sends five, so the error has to come from the
    // header, not from reading the body. The explicit length 4 keeps the zero bytes.
    if (r.body == "liar") return Action::Raw(std::string("\x40\0\0\0", 4) + "short");
    return Action::Reply(r.body);
  });
  const struct {
    std::string body;
    std::string err;
  } cases[] = {
      {std::string(17, 'x'), "frame length 17 exceeds the limit of 16 bytes"},
      {"liar", "frame length 1073741824 exceeds the limit of 16 bytes"},
  };
  for (const auto& c : cases) {
    FilterResult r = Exchange(c.body);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(client.transport()->ConnCount(), 0);
  }
  // The limit is inclusive: 16 bytes pass where 17 failed.
  EXPECT_EQ(Exchange(std::string(16, 'y')).data, std::string(16, 'y'));
}

TEST_F(HalfDuplexTest, CloseEndsTheTransport) {
  ASSERT_EQ(Exchange("one").data, "one");
  client.Close();
  EXPECT_EQ(client.MaxPoolSize(), 0);
  EXPECT_EQ(client.transport()->ConnCount(), 0);
  EXPECT_EQ(Exchange("two").err, ErrClientIsAlreadyClosed);
  // A closed client becomes usable again only through this reset here; the call before it was
  // refused.
  client.ResetHalfDuplexSocketTransport();
  EXPECT_EQ(Exchange("three").data, "three");
}

TEST_F(HalfDuplexTest, PoolSettings) {
  const int processors = halfDuplexSocketTransport::DefaultPoolSize();
  EXPECT_EQ(client.MaxPoolSize(), processors);
  client.SetMaxPoolSize(0);
  EXPECT_EQ(client.MaxPoolSize(), processors);
  client.SetMaxPoolSize(processors + 3);
  client.SetIdleTimeout(1s);
  EXPECT_EQ(client.MaxPoolSize(), processors + 3);
  // The reset also discards the pool size and idle timeout set above.
  client.ResetHalfDuplexSocketTransport();
  EXPECT_EQ(client.MaxPoolSize(), processors);
  EXPECT_EQ(client.IdleTimeout(), 0s);
}

TEST_F(HalfDuplexTest, SmallerPoolDropsSurplusIdleConnections) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  client.SetMaxPoolSize(3);
  std::vector<std::future<FilterResult>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(ExchangeAsync("c" + std::to_string(i)));
  ASSERT_TRUE(server.WaitForRequests(3));
  server.ReleaseHeld();
  for (auto& c : calls) EXPECT_TRUE(c.get().err.ok());
  EXPECT_EQ(client.transport()->ConnCount(), 3);
  client.SetMaxPoolSize(1);
  // Read without polling, so the two surplus connections must be gone by the time SetMaxPoolSize
  // returns.
  EXPECT_EQ(client.transport()->ConnCount(), 1);
}

// Schemes are checked in the constructor, and nothing needs to be listening at the address for it
// to succeed.
TEST(SocketClientTest, SchemesOfEachKind) {
  EXPECT_THROW(TCPClient({"unix:///tmp/x.sock"}), FatalError);
  EXPECT_THROW(UnixClient({"tcp://127.0.0.1:1/"}), FatalError);
  EXPECT_NO_THROW(UnixClient({"unix:/tmp/x.sock"}));
  EXPECT_NO_THROW(TCPClient({"tcp6://[::1]:1/"}));
}

}  // namespace
}  // namespace crontab::rpc
