#include "pkg/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "pkg/clock/manual_clock.h"

namespace crontab::clock {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const TimePoint kStart = TimePoint(seconds(1706142600));  // 2024-01-25 00:30 UTC

TEST(ClockTest, ScopedClocksReplaceNowAndNest) {
  const TimePoint realBefore = Now();
  {
    ScopedClock fixed(kStart);
    EXPECT_EQ(Now(), kStart);
    {
      auto manual = std::make_shared<ManualClock>(kStart + hours(1));
      ScopedClock inner(manual);
      EXPECT_EQ(Now(), kStart + hours(1));
      manual->Advance(seconds(1));
      EXPECT_EQ(Now(), kStart + hours(1) + seconds(1));
    }
    EXPECT_EQ(Now(), kStart);
  }
  EXPECT_GE(Now(), realBefore);
}

// Sleepers on a manual clock wake when the time reaches their deadline, and
// not before; each wakes for its own deadline.
TEST(ManualClockTest, AdvanceWakesTheSleepersItMakesDue) {
  auto manual = std::make_shared<ManualClock>(kStart);
  ScopedClock scope(manual);
  Wakeup early, late;
  std::atomic<int> woke{0};
  std::thread a([&] {
    SleepUntil(kStart + minutes(10), early);
    EXPECT_GE(Now(), kStart + minutes(10));
    woke += 1;
  });
  std::thread b([&] {
    SleepUntil(kStart + minutes(20), late);
    EXPECT_GE(Now(), kStart + minutes(20));
    woke += 10;
  });
  manual->WaitForSleepers(2);
  ASSERT_TRUE(manual->AdvanceToNextWake(kStart + hours(1)));
  EXPECT_EQ(manual->Now(), kStart + minutes(10));
  a.join();
  EXPECT_EQ(woke.load(), 1);
  manual->Advance(minutes(5));  // 15 minutes: b still sleeps
  manual->WaitForSleeper();
  EXPECT_EQ(woke.load(), 1);
  manual->Set(kStart + minutes(20));
  b.join();
  EXPECT_EQ(woke.load(), 11);
}

TEST(ManualClockTest, AdvanceToNextWakeStopsAtTheLimit) {
  auto manual = std::make_shared<ManualClock>(kStart);
  ScopedClock scope(manual);
  Wakeup wake;
  std::thread t([&] { SleepUntil(kStart + hours(2), wake); });
  EXPECT_FALSE(manual->AdvanceToNextWake(kStart + hours(1)));
  EXPECT_EQ(Now(), kStart + hours(1));
  EXPECT_TRUE(manual->AdvanceToNextWake(kStart + hours(3)));
  EXPECT_EQ(Now(), kStart + hours(2));
  t.join();
}

// A notification ends a sleep on either clock; one given before the sleep
// ends the next sleep at once, and is used up by it.
TEST(WakeupTest, NotifyEndsTheSleepOnEitherClock) {
  auto manual = std::make_shared<ManualClock>(kStart);
  const struct {
    const char* name;
    std::shared_ptr<Clock> clock;
  } cases[] = {
      {"system", std::make_shared<SystemClock>()},
      {"manual", manual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wakeup wake;
    const TimePoint never = c.clock->Now() + hours(24 * 365);
    auto slept = std::async(std::launch::async, [&] { c.clock->SleepUntil(never, wake); });
    if (c.clock == manual) manual->WaitForSleeper();
    wake.Notify();
    slept.get();

    wake.Notify();
    c.clock->SleepUntil(never, wake);  // returns at once
    auto again = std::async(std::launch::async, [&] { c.clock->SleepUntil(never, wake); });
    if (c.clock == manual) manual->WaitForSleeper();  // the notification was used up
    wake.Notify();
    again.get();
  }
}

TEST(PauseTest, EndsAfterItsTimeOrAtAStop) {
  // The system clock counts real (steady) time.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Pause(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));

  // A stop requested before, or during, the pause ends it at once.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(Pause(hours(1), stopped.get_token()));
  std::stop_source stop;
  auto paused = std::async(std::launch::async, [&] { return Pause(hours(1), stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  EXPECT_FALSE(paused.get());

  // Under a manual clock a pause ends when the test moves the time past it.
  auto manual = std::make_shared<ManualClock>(kStart);
  ScopedClock scope(manual);
  auto onManual = std::async(std::launch::async, [] { return Pause(minutes(5)); });
  manual->WaitForSleeper();
  manual->Advance(minutes(4));
  EXPECT_EQ(onManual.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  manual->Advance(minutes(1));
  EXPECT_TRUE(onManual.get());
}

// Readers of the clock run while clocks are put in place and taken away.
TEST(ClockConcurrencyTest, NowWhileClocksChange) {
  const TimePoint start = Now();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const TimePoint t = Now();
        if (t != kStart && t < start) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ScopedClock clock(kStart);
    EXPECT_EQ(Now(), kStart);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace crontab::clock
