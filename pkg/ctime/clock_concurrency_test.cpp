#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/ctime/ctime.h"

namespace crontab::ctime {
namespace {

// Readers of the clock run while clocks are put in place and taken away.
TEST(ClockConcurrencyTest, NowWhileClocksChange) {
  const Time fixed = Time::FromUnix(1706142600);
  const Time start = Now();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Time t = Now();
        if (!t.Equal(fixed) && t.Before(start)) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ScopedClock clock(fixed);
    EXPECT_TRUE(Now().Equal(fixed));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace crontab::ctime
