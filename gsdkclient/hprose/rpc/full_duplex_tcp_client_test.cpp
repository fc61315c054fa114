#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "gsdkclient/hprose/rpc/errors.h"
#include "testing/hprose/fake_hprose_server.h"

namespace crontab::rpc {

// Moves the request id counter, so that the wrap is reached in a test.
class FullDuplexTCPClientTestPeer {
 public:
  static void SetLastRequestID(FullDuplexTCPClient& c, uint32_t id) {
    c.transport_.nextid_.store(id);
  }
};

namespace {

using Peer = FullDuplexTCPClientTestPeer;

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using namespace std::chrono_literals;

class FullDuplexTest : public ::testing::Test {
 protected:
  std::unique_ptr<FullDuplexTCPClient> Connect(int64_t limit = 100) {
    auto c = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{server.URI()});
    c->MaxConcurrentRequests = limit;
    Error err = c->Init();
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }
  // One exchange of raw bytes, below the call encoding.
  static FilterResult Exchange(FullDuplexTCPClient& c, std::string body,
                               std::chrono::nanoseconds timeout = 5s) {
    InvokeSettings s;
    s.Timeout = timeout;
    auto ctx = c.GetClientContext(&s);
    FilterResult r = c.SendAndReceive(body, *ctx);
    c.PutClientContext(std::move(ctx));
    return r;
  }
  static std::future<FilterResult> ExchangeAsync(FullDuplexTCPClient& c, std::string body,
                                                 std::chrono::nanoseconds timeout = 5s) {
    return std::async(std::launch::async,
                      [&c, body, timeout] { return Exchange(c, body, timeout); });
  }

  FakeHproseServer server;
};

TEST_F(FullDuplexTest, RequestIDsStartAtOneAndWrap) {
  auto c = Connect();
  ASSERT_EQ(Exchange(*c, "first").data, "first");
  Peer::SetLastRequestID(*c, 0xfffffffeu);
  ASSERT_EQ(Exchange(*c, "max").data, "max");
  ASSERT_EQ(Exchange(*c, "wrapped").data, "wrapped");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].id, 1u);
  EXPECT_EQ(reqs[1].id, 0xffffffffu);
  EXPECT_EQ(reqs[2].id, 0u);
  for (const auto& r : reqs) EXPECT_TRUE(r.fullDuplex);
}

TEST_F(FullDuplexTest, WrappedIDSkipsCallsStillPending) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    return r.body.starts_with("held") ? Action::Hold(r.body) : Action::Reply(r.body);
  });
  auto c = Connect();
  Peer::SetLastRequestID(*c, 0xffffffffu);
  auto held0 = ExchangeAsync(*c, "held0", 30s);  // id 0
  ASSERT_TRUE(server.WaitForRequests(1));
  auto held1 = ExchangeAsync(*c, "held1", 30s);  // id 1
  ASSERT_TRUE(server.WaitForRequests(2));
  // The counter comes round while ids 0 and 1 are still waiting.
  Peer::SetLastRequestID(*c, 0xffffffffu);
  FilterResult next = Exchange(*c, "next", 2s);
  EXPECT_TRUE(next.err.ok()) << next.err.text();
  EXPECT_EQ(next.data, "next");
  EXPECT_EQ(server.Requests().back().id, 2u);
  server.ReleaseHeld();
  EXPECT_EQ(held0.get().data, "held0");
  EXPECT_EQ(held1.get().data, "held1");
  EXPECT_EQ(c->InFlight(), 0);
}

TEST_F(FullDuplexTest, EmptyBodyIsAHeaderOnlyFrame) {
  auto c = Connect();
  FilterResult r = Exchange(*c, "");
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.data, "");
}

TEST_F(FullDuplexTest, RepliesInReverseOrderReachTheirCallers) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold("re:" + r.body); });
  auto c = Connect();
  std::vector<std::future<FilterResult>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(ExchangeAsync(*c, "call" + std::to_string(i)));
  ASSERT_TRUE(server.WaitForRequests(5));
  ASSERT_EQ(server.ReleaseHeld(/*reverse=*/true), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(calls[i].get().data, "re:call" + std::to_string(i));
  EXPECT_EQ(c->InFlight(), 0);
}

TEST_F(FullDuplexTest, LimitHoldsThirdCallUntilAPlaceIsFree) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  auto c = Connect(/*limit=*/2);
  auto a = ExchangeAsync(*c, "a");
  auto b = ExchangeAsync(*c, "b");
  ASSERT_TRUE(server.WaitForRequests(2));
  auto third = ExchangeAsync(*c, "c");
  // The third call must not reach the server while two are in flight.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(server.RequestCount(), 2u);
  server.ReleaseHeld();
  EXPECT_EQ(a.get().data, "a");
  EXPECT_EQ(b.get().data, "b");
  ASSERT_TRUE(server.WaitForRequests(3));
  server.ReleaseHeld();
  EXPECT_EQ(third.get().data, "c");
  EXPECT_EQ(c->InFlight(), 0);
}

TEST_F(FullDuplexTest, TimeoutFreesItsPlaceAndLateReplyIsDropped) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  auto c = Connect(/*limit=*/1);
  FilterResult late = Exchange(*c, "late", 50ms);
  EXPECT_TRUE(late.err == ErrTimeout);
  EXPECT_EQ(late.err.text(), "timeout");
  EXPECT_EQ(c->InFlight(), 0);

  // The freed place admits the next call; the late reply, sent first, must
  // neither answer it nor release its place.
  auto next = ExchangeAsync(*c, "next");
  ASSERT_TRUE(server.WaitForRequests(2));
  server.ReleaseHeld(/*reverse=*/false);
  FilterResult r = next.get();
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.data, "next");
  EXPECT_EQ(c->InFlight(), 0);
  EXPECT_EQ(Exchange(*c, "after", 50ms).err.text(), "timeout");  // held: nothing leaked
  EXPECT_EQ(c->InFlight(), 0);
}

TEST_F(FullDuplexTest, WaitForAPlaceEndsAtTheCallsDeadline) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  auto c = Connect(/*limit=*/1);
  auto held = ExchangeAsync(*c, "held", 30s);
  ASSERT_TRUE(server.WaitForRequests(1));
  // The only place is taken for far longer than this call may wait.
  auto waiting = ExchangeAsync(*c, "waiting", 100ms);
  const bool ended = waiting.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call waited for a place past its deadline";
  if (ended) {
    EXPECT_TRUE(waiting.get().err == ErrTimeout);
    EXPECT_EQ(c->InFlight(), 1);           // only the held call counts
    EXPECT_EQ(server.RequestCount(), 1u);  // the timed-out call never went out
  }
  server.ReleaseHeld();
  EXPECT_EQ(held.get().data, "held");
  if (!ended) waiting.get();
  EXPECT_EQ(c->InFlight(), 0);
}

// A peer that stops reading: the send thread blocks in a write, frames of
// calls that gave up stay queued, and the queue fills. Every call must still
// end at its deadline, and reconnecting and destroying the client must not
// wait for the peer.
TEST_F(FullDuplexTest, PeerThatStopsReadingCannotHoldCallsPastTheirDeadline) {
  server.PauseReading(true);
  auto c = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{server.URI()});
  c->MaxConcurrentRequests = 2;
  c->ReadBuffer = 4096;
  c->WriteBuffer = 4096;
  ASSERT_TRUE(c->Init().ok());
  const std::string big(1 << 20, 'x');
  std::vector<std::future<FilterResult>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(ExchangeAsync(*c, big, 200ms));
  int ended = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (auto& f : calls) {
    if (f.wait_until(until) != std::future_status::ready) continue;
    ++ended;
    FilterResult r = f.get();
    EXPECT_TRUE(r.err == ErrTimeout) << r.err.text();
  }
  EXPECT_EQ(ended, 8) << "calls stuck behind a peer that does not read";
  if (ended == 8) {
    EXPECT_EQ(c->InFlight(), 0);
    auto reinit = std::async(std::launch::async, [&] { return c->Init(); });
    ASSERT_EQ(reinit.wait_for(10s), std::future_status::ready) << "Init hung on the old connection";
    EXPECT_TRUE(reinit.get().ok());
    // The new connection's writer blocks too.
    EXPECT_TRUE(ExchangeAsync(*c, big, 100ms).get().err == ErrTimeout);
    auto destroy = std::async(std::launch::async, [&] { c.reset(); });
    EXPECT_EQ(destroy.wait_for(10s), std::future_status::ready) << "the destructor hung";
  }
  server.PauseReading(false);  // lets a failed run end
  for (auto& f : calls) {
    if (f.valid()) f.get();
  }
}

TEST_F(FullDuplexTest, LossFailsCallsInFlightThenInitReconnects) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  auto c = Connect(/*limit=*/10);
  auto a = ExchangeAsync(*c, "a");
  auto b = ExchangeAsync(*c, "b");
  ASSERT_TRUE(server.WaitForRequests(2));
  server.CloseConnections();
  EXPECT_TRUE(a.get().err == ErrEOF);
  EXPECT_TRUE(b.get().err == ErrEOF);
  EXPECT_EQ(c->InFlight(), 0);

  FilterResult after = Exchange(*c, "after");
  EXPECT_TRUE(after.err == ErrClientIsAlreadyClosed);
  EXPECT_EQ(after.err.text(), "The Client is already closed");

  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Reply(r.body); });
  ASSERT_TRUE(c->Init().ok());
  EXPECT_EQ(Exchange(*c, "again").data, "again");
  EXPECT_EQ(server.ConnectionCount(), 2);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].connection, 1);
  EXPECT_EQ(reqs[2].id, 4u);  // ids 1, 2 and the refused 3 were used before
}

// Close ends the calls in flight with the text of a closed client, but they
// were written and may have reached the server: their code says so. Only a
// call made after the close is "not sent".
TEST_F(FullDuplexTest, CallsInFlightAtCloseMayHaveBeenSent) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Hold(r.body); });
  auto c = Connect();
  auto held = ExchangeAsync(*c, "held");
  ASSERT_TRUE(server.WaitForRequests(1));
  c->Close();
  Error err = held.get().err;
  EXPECT_EQ(err.text(), "The Client is already closed");
  EXPECT_EQ(err.code(), ErrorCode::kMaybeSent);
  EXPECT_FALSE(err == ErrClientIsAlreadyClosed);
  Error after = Exchange(*c, "after").err;
  EXPECT_TRUE(after == ErrClientIsAlreadyClosed);
  EXPECT_EQ(after.code(), ErrorCode::kNotSent);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(FullDuplexTest, OversizedFrameEndsTheConnectionWithAClearError) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    if (r.body == "held") return Action::Hold(r.body);
    return Action::Reply(std::string(size_t{9} << 20, 'x'));  // above the default 8 MiB
  });
  auto c = Connect();
  auto held = ExchangeAsync(*c, "held");
  ASSERT_TRUE(server.WaitForRequests(1));
  const std::string want = "frame length 9437184 exceeds the limit of 8388608 bytes";
  EXPECT_EQ(Exchange(*c, "big").err.text(), want);
  Error heldErr = held.get().err;
  EXPECT_EQ(heldErr.text(), want);  // every call in flight gets it
  EXPECT_EQ(heldErr.code(), ErrorCode::kMaybeSent);
  EXPECT_TRUE(Exchange(*c, "after").err == ErrClientIsAlreadyClosed);
  EXPECT_EQ(c->InFlight(), 0);
}

TEST_F(FullDuplexTest, MaxFrameSizeIsTakenByInit) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    return Action::Reply(std::string(std::stoul(r.body), 'x'));
  });
  FullDuplexTCPClient c({server.URI()});
  c.MaxFrameSize = 1000;
  ASSERT_TRUE(c.Init().ok());
  EXPECT_EQ(Exchange(c, "1000").data.size(), 1000u);
  EXPECT_EQ(Exchange(c, "1001").err.text(), "frame length 1001 exceeds the limit of 1000 bytes");
}

TEST_F(FullDuplexTest, ConnectionClosedByScriptGivesEOF) {
  server.SetScript([](const FakeHproseServer::Request&) { return Action::Close(); });
  auto c = Connect();
  EXPECT_TRUE(Exchange(*c, "x").err == ErrEOF);
}

TEST_F(FullDuplexTest, InitFailsWithRefusalAndKeepsTheClientClosed) {
  server.Stop();
  FullDuplexTCPClient c({server.URI()});
  Error err = c.Init();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("connection refused"), std::string::npos) << err.text();
  EXPECT_TRUE(DialRefused(err)) << err.text();
  EXPECT_TRUE(Exchange(c, "x").err == ErrClientIsAlreadyClosed);
  server.Start();
  ASSERT_TRUE(c.Init().ok());
  EXPECT_EQ(Exchange(c, "x").data, "x");
}

TEST_F(FullDuplexTest, InitOnLiveConnectionRetiresTheOldOne) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    return r.body == "stuck" ? Action::NoReply() : Action::Reply(r.body);
  });
  auto c = Connect();
  auto stuck = ExchangeAsync(*c, "stuck");
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(c->Init().ok());
  // The stuck call may have reached the server: its error must not read as
  // "never sent" to a caller that re-sends on a closed client or a refusal.
  Error err = stuck.get().err;
  EXPECT_TRUE(err == ErrConnectionReplaced) << err.text();
  EXPECT_EQ(err.text(), "connection replaced by a reconnect");
  EXPECT_EQ(err.code(), ErrorCode::kMaybeSent);
  for (const char* never_sent : {"The Client is already closed", "connection refused"}) {
    EXPECT_EQ(err.text().find(never_sent), std::string::npos) << never_sent;
  }
  EXPECT_NE(err.text(), "service stopped");
  EXPECT_EQ(Exchange(*c, "fresh").data, "fresh");
  EXPECT_EQ(c->InFlight(), 0);
  EXPECT_EQ(server.Requests().back().connection, 1);
}

TEST_F(FullDuplexTest, ReplyWithoutFlagIsLookedUpByItsHeaderWord) {
  // The reply "x" without the flag has the header word 1, which is the id of
  // the first request.
  server.SetScript([](const FakeHproseServer::Request&) {
    Action a = Action::Reply("x");
    a.withoutFlag = true;
    return a;
  });
  auto c = Connect();
  FilterResult r = Exchange(*c, "anything");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.data, "x");
}

TEST_F(FullDuplexTest, LargeBodiesRoundTrip) {
  auto c = Connect();
  for (size_t n : {504u, 1400u, 1401u, 70000u}) {
    std::string body(n, 'q');
    body[n - 1] = 'z';
    EXPECT_EQ(Exchange(*c, body).data, body);
  }
}

// Callers write their own frames when nothing else is being written, and
// leave what the socket does not take to the send thread while others queue
// behind it: every frame must still reach the peer whole and unmixed, so
// that each reply (the peer echoes the body) is its call's. The peer stops
// reading for a while in each round, so that the socket fills and writes
// end part-way.
TEST_F(FullDuplexTest, LargeFramesFromManyThreadsArriveWholeThroughAFullSocket) {
  server.SetScript([](const FakeHproseServer::Request& r) { return Action::Reply(r.body); });
  auto c = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{server.URI()});
  c->MaxConcurrentRequests = 32;
  c->WriteBuffer = 64 * 1024;
  ASSERT_TRUE(c->Init().ok());
  constexpr int kThreads = 32;
  std::atomic<int> wrong{0};
  for (int round = 0; round < 3; ++round) {
    server.PauseReading(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(round * kThreads + t);
        for (int i = 0; i < 4; ++i) {
          // From a header-sized frame to several socket buffers' worth.
          std::string body(1 + rng() % (256 * 1024), static_cast<char>('a' + t % 26));
          body.replace(0, std::min<size_t>(body.size(), 8), std::to_string(t * 100 + i));
          FilterResult r = Exchange(*c, body, 20s);
          if (!r.err.ok() || r.data != body) ++wrong;
        }
      });
    }
    std::this_thread::sleep_for(100ms);
    server.PauseReading(false);
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c->InFlight(), 0);
}

TEST(FullDuplexSetupTest, RefusesBadURILists) {
  const struct {
    std::vector<std::string> uris;
    std::string want;
    const Error* sentinel = nullptr;  // the error the fatal one must still equal
  } cases[] = {
      {{}, "uriList must contain at least one uri", &ErrURIListEmpty},
      {{"http://127.0.0.1:80/"}, "This client desn't support http scheme."},
      {{"tcp://127.0.0.1:1/", "tcp4://127.0.0.1:2/"}, "Not support multiple protocol"},
      {{"127.0.0.1:80"}, "parse \"127.0.0.1:80\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    try {
      FullDuplexTCPClient client(c.uris);
      ADD_FAILURE() << "accepted " << c.want;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(e.error() == *c.sentinel) << c.want;
      }
    }
  }
}

// Many threads, random server delays, some calls timing out: every call
// ends, and every reply reaches the call it answers.
TEST_F(FullDuplexTest, LoadManyThreadsEveryReplyReachesItsCall) {
  size_t total = 10000;
  if (const char* env = std::getenv("CRONTAB_RPC_LOAD_CALLS"))
    total = std::strtoul(env, nullptr, 10);
  constexpr int kThreads = 64;
  server.SetScript([](const FakeHproseServer::Request& r) {
    // Bodies are "<n>:<kind>"; kind 's' replies long after the caller's time limit.
    std::mt19937 rng(r.id);
    auto delay = std::chrono::milliseconds(rng() % 3);
    if (r.body.back() == 's') delay = 300ms;
    return Action::Reply("re:" + r.body, delay);
  });
  auto c = Connect(/*limit=*/32);
  std::atomic<size_t> ok{0}, timeouts{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < total; i += kThreads) {
        const bool slow = i % 500 == 7;
        std::string body = std::to_string(i) + (slow ? ":s" : ":f");
        FilterResult r = Exchange(*c, body, slow ? 30ms : 20s);
        if (r.err.ok() && r.data == "re:" + body) {
          ++ok;
        } else if (slow && r.err == ErrTimeout) {
          ++timeouts;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(ok + timeouts, total);
  EXPECT_EQ(c->InFlight(), 0);
}

// Replies that come in just as their calls' time-outs end: a caller that
// finds its entry already taken must wait for the answer the receive thread
// is handing over, not return an empty one. Each call ends with its own
// reply or with ErrTimeout, and every place is given back once.
TEST_F(FullDuplexTest, ReplyRacingTheTimeOutGivesTheReplyOrTimeout) {
  server.SetScript([](const FakeHproseServer::Request& r) {
    return Action::Reply("re:" + r.body, std::chrono::milliseconds(1 + r.id % 3));
  });
  auto c = Connect(/*limit=*/16);
  constexpr int kThreads = 16;
  constexpr int kCalls = 150;
  std::atomic<int> replies{0}, timeouts{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        FilterResult r = Exchange(*c, body, std::chrono::microseconds(1000 + i % 9 * 250));
        if (r.err.ok() && r.data == "re:" + body) {
          ++replies;
        } else if (r.err == ErrTimeout && r.data.empty()) {
          ++timeouts;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(replies + timeouts, kThreads * kCalls);
  EXPECT_EQ(c->InFlight(), 0);
  FilterResult after = Exchange(*c, "after");
  EXPECT_TRUE(after.err.ok()) << after.err.text();
  EXPECT_EQ(after.data, "re:after");
}

}  // namespace
}  // namespace crontab::rpc
