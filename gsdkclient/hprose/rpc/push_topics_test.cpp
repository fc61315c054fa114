#include "gsdkclient/hprose/rpc/push_topics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "testing/hprose/fake_hprose_server.h"
#include "testing/hprose/pause_recorder.h"

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using Action = FakeHproseServer::Action;
using namespace std::chrono_literals;

// Collects what callbacks receive; Wait blocks until n messages came.
struct Inbox {
  void Put(std::string m) {
    {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
    }
    cv.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
};

class PushTopicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetMethods({
        {"#", [](const auto&) { return Action::Reply(Result("cid")); }},
        {"news", [](const auto&) { return Action::Hold(Result("hello")); }},
        {"sports", [](const auto&) { return Action::Hold(Result("goal")); }},
    });
    client = std::make_unique<FullDuplexTCPClient>(std::vector<std::string>{server.URI()});
    ASSERT_TRUE(client->Init().ok());
  }
  void TearDown() override {
    // The stop ends the pending calls (a round after it fails at once); the
    // client removes its subscriptions before it waits for its tasks.
    server.Stop();
    client.reset();
  }
  static std::string Result(const std::string& s) {
    return FakeHproseServer::ResultOf(hprose::Value(s));
  }
  // Calls of `method` the server has seen.
  size_t Calls(const std::string& method) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == method;
    return n;
  }
  bool WaitForCalls(const std::string& method, size_t n) {
    for (int i = 0; i < 500 && Calls(method) < n; ++i) std::this_thread::sleep_for(10ms);
    return Calls(method) >= n;
  }
  TopicCallback Untyped(Inbox& inbox) {
    return TopicCallback{
        {}, [&inbox](Results r, Error) {
          inbox.Put("untyped:" + *std::any_cast<hprose::Value>(r.at(0)).get_if<std::string>());
        }};
  }

  // The retries of the subscriptions' calls pass at once.
  std::shared_ptr<fakes::PauseRecorder> clock_ = std::make_shared<fakes::PauseRecorder>();
  clock::ScopedClock scope_{clock_};
  FakeHproseServer server;
  std::unique_ptr<FullDuplexTCPClient> client;
};

TEST_F(PushTopicsTest, EmptyIDAsksTheServerAndASecondCallbackJoinsTheLoop) {
  Inbox inbox;
  ASSERT_TRUE(client
                  ->Subscribe<std::string>("news", "", nullptr,
                                           [&](std::string m, Error) { inbox.Put("typed:" + m); })
                  .ok());
  EXPECT_EQ(client->ID(), "cid");
  ASSERT_TRUE(WaitForCalls("news", 1));
  ASSERT_TRUE(client->Subscribe("news", "cid", nullptr, Untyped(inbox)).ok());
  EXPECT_EQ(Calls("news"), 1u);  // no second loop
  auto reqs = server.Requests();
  EXPECT_EQ(reqs[0].method, "#");
  ASSERT_EQ(reqs[1].args.size(), 1u);
  EXPECT_EQ(*reqs[1].args[0].get_if<std::string>(), "cid");

  server.ReleaseHeld();
  ASSERT_TRUE(inbox.Wait(2));
  EXPECT_EQ(inbox.Got(), (std::vector<std::string>{"typed:hello", "untyped:hello"}));
  EXPECT_TRUE(WaitForCalls("news", 2));  // the next round follows at once
}

TEST_F(PushTopicsTest, RemovedWhilePendingDeliversNothingAndCallsNoMore) {
  Inbox inbox;
  ASSERT_TRUE(client->Subscribe("news", "a", nullptr, Untyped(inbox)).ok());
  ASSERT_TRUE(WaitForCalls("news", 1));
  client->Unsubscribe("news", {"a"});
  EXPECT_FALSE(client->IsSubscribed("news"));
  // The pending call was canceled: its round has ended and its in-flight
  // place is free again.
  client->WaitTasks();
  EXPECT_EQ(client->InFlight(), 0);
  server.ReleaseHeld();
  // Resubscribing starts a new loop; the old one's late message must not
  // reach it.
  ASSERT_TRUE(client->Subscribe("news", "a", nullptr, Untyped(inbox)).ok());
  ASSERT_TRUE(WaitForCalls("news", 2));
  server.ReleaseHeld();
  ASSERT_TRUE(inbox.Wait(1));
  ASSERT_TRUE(WaitForCalls("news", 3));
  EXPECT_EQ(inbox.Got().size(), 1u);
  EXPECT_EQ(Calls("news"), 3u);
}

// Unsubscribe on another thread returns only after the delivery in progress
// has ended: a callback that is still running when its subscription's
// Unsubscribe has returned would be a delivery after it.
TEST_F(PushTopicsTest, UnsubscribeWaitsForTheDeliveryInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> sawUnsubscribed{false};
  ASSERT_TRUE(client
                  ->Subscribe("news", "a", nullptr,
                              TopicCallback{{},
                                            [&](Results, Error) {
                                              entered = true;
                                              std::this_thread::sleep_for(200ms);
                                              if (unsubscribed) sawUnsubscribed = true;
                                            }})
                  .ok());
  ASSERT_TRUE(WaitForCalls("news", 1));
  server.ReleaseHeld();
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  client->Unsubscribe("news", {"a"});
  unsubscribed = true;
  client->WaitTasks();
  EXPECT_FALSE(sawUnsubscribed);
}

// A callback may remove its own subscription: it does not wait for itself,
// and the loop ends after it.
TEST_F(PushTopicsTest, ACallbackMayUnsubscribeItself) {
  Inbox inbox;
  ASSERT_TRUE(client
                  ->Subscribe("news", "a", nullptr,
                              TopicCallback{{},
                                            [&](Results, Error) {
                                              client->Unsubscribe("news", {"a"});
                                              inbox.Put("got");
                                            }})
                  .ok());
  ASSERT_TRUE(WaitForCalls("news", 1));
  server.ReleaseHeld();
  ASSERT_TRUE(inbox.Wait(1));
  client->WaitTasks();
  EXPECT_FALSE(client->IsSubscribed("news"));
  EXPECT_EQ(Calls("news"), 1u);
}

TEST_F(PushTopicsTest, UnsubscribeRules) {
  Inbox inbox;
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(client->Subscribe("news", id, nullptr, Untyped(inbox)).ok());
    ASSERT_TRUE(client->Subscribe("sports", id, nullptr, Untyped(inbox)).ok());
  }
  auto list = client->SubscribedList();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"news", "sports"}));

  client->Unsubscribe("news", {"a"});
  EXPECT_TRUE(client->IsSubscribed("news"));  // b is left
  client->Unsubscribe("news", {"b"});
  EXPECT_FALSE(client->IsSubscribed("news"));

  // Without ids on a client without id: the whole topic.
  client->Unsubscribe("sports");
  EXPECT_FALSE(client->IsSubscribed("sports"));

  // Without ids on a client with an id: only that id.
  ASSERT_TRUE(client->Subscribe("sports", "", nullptr, Untyped(inbox)).ok());
  ASSERT_TRUE(client->Subscribe("sports", "other", nullptr, Untyped(inbox)).ok());
  client->Unsubscribe("sports");
  EXPECT_TRUE(client->IsSubscribed("sports"));
  client->Unsubscribe("sports", {"other"});
  EXPECT_FALSE(client->IsSubscribed("sports"));
}

TEST_F(PushTopicsTest, ThrowingCallbackGoesToOnErrorAndTheLoopGoesOn) {
  Inbox inbox;
  std::atomic<int> errors{0};
  auto event = std::make_shared<ClientEvent>();
  event->OnError = [&](const std::string& name, const Error& err) {
    if (name == "news" && err.text() == "bad callback") ++errors;
  };
  client->SetEvent(event);
  ASSERT_TRUE(
      client
          ->Subscribe(
              "news", "a", nullptr,
              TopicCallback{{}, [](Results, Error) { throw std::runtime_error("bad callback"); }})
          .ok());
  ASSERT_TRUE(client->Subscribe("news", "a", nullptr, Untyped(inbox)).ok());
  ASSERT_TRUE(WaitForCalls("news", 1));
  server.ReleaseHeld();
  ASSERT_TRUE(WaitForCalls("news", 2));
  EXPECT_EQ(errors.load(), 1);
  EXPECT_TRUE(inbox.Got().empty());  // the later callback did not get that message
}

// A server that answers every round with an error reply: nothing reaches
// the callbacks, the loop pauses between rounds instead of spinning, and a
// removal ends the pause.
TEST_F(PushTopicsTest, ErrorRepliesPauseTheLoop) {
  server.SetMethods({
      {"#", [](const auto&) { return Action::Reply(Result("cid")); }},
      {"broken", [](const auto&) { return Action::Reply(FakeHproseServer::ErrorOf("no")); }},
  });
  Inbox inbox;
  ASSERT_TRUE(client->Subscribe("broken", "a", nullptr, Untyped(inbox)).ok());
  ASSERT_TRUE(WaitForCalls("broken", 1));
  std::this_thread::sleep_for(300ms);  // a spinning loop makes hundreds of calls meanwhile
  EXPECT_LE(Calls("broken"), 2u);
  client->Unsubscribe("broken", {"a"});
  client->WaitTasks();
  const size_t calls = Calls("broken");
  EXPECT_LE(calls, 2u);
  EXPECT_TRUE(inbox.Got().empty());
}

TEST_F(PushTopicsTest, SettingsAreForcedAndCallbackIsRequired) {
  InvokeSettings s;
  s.ByRef = true;
  s.Oneway = true;
  s.Mode = ResultMode::Raw;
  Inbox inbox;
  ASSERT_TRUE(client->Subscribe("news", "a", &s, Untyped(inbox)).ok());
  EXPECT_EQ(s.Timeout, 300s);
  EXPECT_TRUE(s.Idempotent && s.Simple);
  EXPECT_FALSE(s.ByRef || s.Oneway);
  EXPECT_EQ(s.Mode, ResultMode::Normal);
  Error err = client->Subscribe("news", "a", nullptr, TopicCallback{});
  EXPECT_EQ(err.text(), "Subscribe: callback must be a function");
}

}  // namespace
}  // namespace crontab::rpc
