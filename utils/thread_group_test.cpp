#include "utils/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace crontab {
namespace {

using std::chrono::steady_clock;

// A stop reaches every thread, also one started after the request; the wait
// returns once the last one ended.
TEST(ThreadGroupTest, StopReachesEveryThreadAndTheWaitSeesThemEnd) {
  ThreadGroup group;
  std::atomic<int> stopped{0};
  auto worker = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++stopped;
  };
  for (int i = 0; i < 3; ++i) group.Go(worker);
  EXPECT_EQ(group.Running(), 3);
  EXPECT_FALSE(group.WaitUntil(steady_clock::now() + std::chrono::milliseconds(20)));
  group.RequestStop();
  group.Go(worker);  // sees the stop at once
  EXPECT_TRUE(group.WaitUntil(steady_clock::time_point::max()));
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(group.Running(), 0);
}

// A thread that ignores the stop is reported by the wait, and a thread of the
// group may start another one.
TEST(ThreadGroupTest, AThreadThatOutlivesTheDeadlineAndNestedThreads) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ThreadGroup group;
  std::atomic<bool> nestedRan{false};
  group.Go([&](std::stop_token) {
    group.Go([&](std::stop_token) { nestedRan = true; });
    released.wait();
  });
  group.RequestStop();
  EXPECT_FALSE(group.WaitUntil(steady_clock::now() + std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(group.WaitUntil(steady_clock::time_point::max()));
  EXPECT_TRUE(nestedRan.load());
}

// Many short threads: finished ones are joined as new ones start.
TEST(ThreadGroupTest, ManyShortThreads) {
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 200; ++i) group.Go([&](std::stop_token) { ++ran; });
  }  // the destructor joins the rest
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace crontab
