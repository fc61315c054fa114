// Calls from several threads at once: the counters, the reconnect under
// rmu, and the facade pool. Run under ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gsdkclient/instance.h"
#include "testing/vadi/vadi_test_fixture.h"

namespace crontab::gsdk::testing {
namespace {

constexpr int kThreads = 4;

TEST_F(VadiTest, CountersFollowConcurrentCalls) {
  server.SetScript([](const Request&) { return Action::Hold("Rm1{i258;i3000;}z"); });
  Facade();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto v = instance->GetClient();
      if (v->GetProp(Any(10086), {258}) == PropMap{{258, 3000}}) ++done;
      instance->PutClient(std::move(v));
    });
  }
  ASSERT_TRUE(server.WaitForRequests(kThreads));
  EXPECT_EQ(instance->GetConcurrent(), kThreads);  // all are waiting for their replies
  server.ReleaseHeld();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(instance->GetConcurrent(), 0);
  EXPECT_GE(instance->GetMaxConcurrent(), 2);
}

// Calls that find the connection lost together reconnect one after the
// other and are each sent exactly once.
TEST_F(VadiTest, SimultaneousReconnects) {
  ReplyAll("Rs5\"hello\"z");
  ASSERT_EQ(Facade()->Test("up"), "hello");
  server.Stop();
  WaitForLoss();
  server.Start();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (instance->NewClient()->Test("x") == "hello") ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(server.RequestCount(), 1u + kThreads);
  EXPECT_EQ(instance->GetConcurrent(), 0);
}

}  // namespace
}  // namespace crontab::gsdk::testing
