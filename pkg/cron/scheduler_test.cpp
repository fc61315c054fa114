#include "pkg/cron/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clock/manual_clock.h"
#include "testing/cron/test_time.h"
#include "pkg/ctime/zone.h"

namespace crontab::cron {
namespace {

TimePoint local(int y, int mo, int d, int h, int mi) { return LocalTime(y, mo, d, h, mi); }

// "MM-DD hh:mm".
std::string show(TimePoint t) { return ShowLocal(t).substr(5, 11); }

// "MM-DD hh:mm +hh", for the hours a change of offset repeats.
std::string showWithOffset(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const int off = ctime::Zone::Local().OffsetAt(secs) / 3600;
  char buf[16];
  std::snprintf(buf, sizeof buf, " %+03d", off);
  return show(t) + buf;
}

// Runs a scheduler on a manual clock (put in place as the process's clock)
// from `from` to `to`, with each firing recorded (entry name and clock time)
// by an inline launcher.
class SchedulerTest : public ::testing::Test {
 protected:
  ctime::ScopedLocalZone zone_{"Asia/Shanghai"};
  bool offsets_ = false;  // the firings are recorded with their offsets

  std::vector<std::string> Run(const std::vector<std::pair<std::string, std::string>>& entries,
                               TimePoint from, TimePoint to) {
    auto manual = std::make_shared<clock::ManualClock>(from);
    clock::ScopedClock scope(manual);
    std::vector<std::string> fired;  // written by the loop thread only while the test waits
    std::mutex mu;
    Scheduler s([&](std::function<void()> fn) { fn(); });
    for (const auto& [name, expr] : entries) {
      auto id = s.AddFunc(expr, [&, name = name] {
        std::lock_guard lock(mu);
        fired.push_back(name + "@" + (offsets_ ? showWithOffset : show)(manual->Now()));
      });
      EXPECT_TRUE(id.ok()) << expr;
    }
    s.Start();
    while (manual->AdvanceToNextWake(to)) {
    }
    s.Stop();
    std::lock_guard lock(mu);
    return fired;
  }
};

TEST_F(SchedulerTest, MonthlyEntryFiresOnlyOnItsDay) {
  auto fired = Run({{"card", "50 16 27 * *"}}, local(2027, 1, 1, 0, 0), local(2027, 4, 1, 0, 0));
  EXPECT_EQ(fired,
            (std::vector<std::string>{"card@01-27 16:50", "card@02-27 16:50", "card@03-27 16:50"}));
}

TEST_F(SchedulerTest, EntriesDueTogetherFireTogether) {
  auto fired = Run({{"fish", "0 8 * * *"},
                    {"fish_T", "0 8 1 * *"},
                    {"card_T", "0 0 1 * *"},
                    {"wish", "0 0 * * *"}},
                   local(2026, 12, 31, 12, 0), local(2027, 1, 2, 0, 30));
  EXPECT_EQ(fired,
            (std::vector<std::string>{"card_T@01-01 00:00", "wish@01-01 00:00", "fish@01-01 08:00",
                                      "fish_T@01-01 08:00", "wish@01-02 00:00"}));
}

// The loop across Berlin's changes of 2024: in autumn the every-minute and
// hourly entries fire in both passes of 02:00-02:59, the daily one once; in
// spring the skipped 02:30 fires at 03:00, beside the 03:00 entries.
TEST_F(SchedulerTest, EntriesAcrossChangesOfOffset) {
  ctime::ScopedLocalZone berlin("Europe/Berlin");
  offsets_ = true;
  const std::vector<std::pair<std::string, std::string>> entries = {{"minute", "* 2 27 10 *"},
                                                                    {"every", "*/20 * 27 10 *"},
                                                                    {"hourly", "0 * * * *"},
                                                                    {"daily", "30 2 * * *"}};
  // 2024-10-27 01:50 CEST to 03:05 CET.
  auto autumn =
      Run(entries, local(2024, 10, 27, 1, 50), TimePoint(std::chrono::seconds(1729994700)));
  // The order of entries due together is not fixed: compare sorted runs.
  std::vector<std::string> got = autumn, want;
  for (int m = 0; m < 60; ++m) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "minute@10-27 02:%02d +02", m);
    want.push_back(buf);
  }
  for (const char* w : {"hourly@10-27 02:00 +02", "every@10-27 02:00 +02", "every@10-27 02:20 +02",
                        "daily@10-27 02:30 +02", "every@10-27 02:40 +02", "hourly@10-27 02:00 +01",
                        "every@10-27 02:00 +01", "every@10-27 02:20 +01", "every@10-27 02:40 +01",
                        "hourly@10-27 03:00 +01", "every@10-27 03:00 +01"}) {
    want.push_back(w);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // 2024-03-31 01:50 CET to 03:10 CEST.
  auto spring = Run({{"daily", "30 2 * * *"}, {"three", "0 3 * * *"}, {"hourly", "0 * * * *"}},
                    local(2024, 3, 31, 1, 50), local(2024, 3, 31, 3, 10));
  std::sort(spring.begin(), spring.end());
  EXPECT_EQ(spring, (std::vector<std::string>{"daily@03-31 03:00 +02", "hourly@03-31 03:00 +02",
                                              "three@03-31 03:00 +02"}));
}

TEST_F(SchedulerTest, AddReturnsTheParseErrorOrADistinctID) {
  clock::ScopedClock scope(local(2027, 1, 1, 0, 0));
  Scheduler s;
  auto bad = s.AddFunc("61 * * * *", [] {});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().text().empty());
  auto good = s.AddFunc("0 8 * * *", [] {});
  auto next = s.AddFunc("0 0 * * *", [] {});
  ASSERT_TRUE(good.ok() && next.ok());
  EXPECT_NE(*good, *next);
}

// An entry added while the loop sleeps towards a later one fires at its own
// time, not after the sleep it interrupted.
TEST_F(SchedulerTest, EntryAddedWhileRunningFiresAtItsTime) {
  auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 1, 7, 59));
  clock::ScopedClock scope(manual);
  std::mutex mu;
  std::vector<std::string> fired;
  Scheduler s([&](std::function<void()> fn) { fn(); });
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      fired.push_back(name + "@" + show(manual->Now()));
    };
  };
  ASSERT_TRUE(s.AddFunc("0 9 * * *", record("later")).ok());
  s.Start();
  manual->WaitForSleeper();  // towards 09:00
  ASSERT_TRUE(s.AddFunc("0 8 * * *", record("added")).ok());
  ASSERT_TRUE(manual->AdvanceToNextWake(local(2027, 1, 1, 8, 30)));
  manual->WaitForSleeper();  // fired, now waiting for 09:00
  s.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, std::vector<std::string>{"added@01-01 08:00"});
}

// With the default launcher each run has a thread of its own: a job that
// never returns delays neither the loop nor the next entry.
TEST_F(SchedulerTest, RunsDoNotBlockEachOther) {
  auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 1, 7, 59));
  clock::ScopedClock scope(manual);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> secondRan;
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("0 8 * * *", [released] { released.wait(); }).ok());
  ASSERT_TRUE(s.AddFunc("1 8 * * *", [&] { secondRan.set_value(); }).ok());
  s.Start();
  ASSERT_TRUE(manual->AdvanceToNextWake(local(2027, 1, 1, 9, 0)));  // 08:00: the blocking job
  ASSERT_TRUE(manual->AdvanceToNextWake(local(2027, 1, 1, 9, 0)));  // 08:01
  EXPECT_EQ(secondRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s.Stop();
  release.set_value();
}

// A jump of the clock over several firings of an entry fires it once, for
// the latest firing passed.
TEST_F(SchedulerTest, AJumpFiresOnceForTheLatestFiring) {
  auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 1, 23, 0));
  clock::ScopedClock scope(manual);
  std::mutex mu;
  std::vector<std::string> fired;
  std::promise<void> first;
  Scheduler s([&](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(s.AddFunc("0 0 * * *", [&](TimePoint firing) {
                 std::lock_guard lock(mu);
                 fired.push_back(show(firing) + "@" + show(manual->Now()));
                 if (fired.size() == 1) first.set_value();
               }).ok());
  s.Start();
  manual->WaitForSleeper();
  manual->Set(local(2027, 1, 4, 5, 0));
  first.get_future().wait();
  ASSERT_FALSE(manual->AdvanceToNextWake(local(2027, 1, 4, 23, 0)));  // next: the 5th
  s.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, std::vector<std::string>{"01-04 00:00@01-04 05:00"});
}

// Started from a given time, the loop takes only the firings after it, even
// when the clock has passed one meanwhile: that one is the caller's (the
// catch-up, which read the same time).
TEST_F(SchedulerTest, StartFromATimeTakesOnlyTheFiringsAfterIt) {
  for (bool fromBefore : {true, false}) {
    SCOPED_TRACE(fromBefore);
    auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 1, 8, 0) +
                                                       std::chrono::milliseconds(500));
    clock::ScopedClock scope(manual);
    std::mutex mu;
    std::vector<std::string> fired;
    Scheduler s([&](std::function<void()> fn) { fn(); });
    ASSERT_TRUE(s.AddFunc("0 8 * * *", [&](TimePoint firing) {
                   std::lock_guard lock(mu);
                   fired.push_back(show(firing));
                 }).ok());
    s.Start(fromBefore ? local(2027, 1, 1, 7, 59) : manual->Now());
    while (manual->AdvanceToNextWake(local(2027, 1, 1, 12, 0))) {
    }
    s.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(fired,
              fromBefore ? std::vector<std::string>{"01-01 08:00"} : std::vector<std::string>{});
  }
}

TEST_F(SchedulerTest, NothingFiresAfterStop) {
  auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 1, 7, 59));
  clock::ScopedClock scope(manual);
  std::atomic<int> runs{0};
  {
    Scheduler s([&](std::function<void()> fn) { fn(); });
    ASSERT_TRUE(s.AddFunc("* * * * *", [&] { runs++; }).ok());
    s.Start();
    ASSERT_TRUE(manual->AdvanceToNextWake(local(2027, 1, 1, 9, 0)));  // 08:00
    manual->WaitForSleeper();  // fired, now waiting for 08:01
    s.Stop();
    manual->Set(local(2027, 1, 1, 10, 0));
  }  // joins the loop
  EXPECT_EQ(runs.load(), 1);
}

// The loop turns (and marks it) while the next firing is a month away and
// the manual clock stands still, and the firing still comes at its minute.
TEST_F(SchedulerTest, LoopTurnsWhileWaitingWithoutMovingTheFiring) {
  auto manual = std::make_shared<clock::ManualClock>(local(2027, 1, 2, 0, 0));
  clock::ScopedClock scope(manual);
  std::mutex mu;
  std::vector<std::string> fired;
  Scheduler s([&](std::function<void()> fn) { fn(); }, std::chrono::milliseconds(20));
  ASSERT_TRUE(s.AddFunc("50 16 1 * *", [&] {
                 std::lock_guard lock(mu);
                 fired.push_back(show(manual->Now()));
               }).ok());
  EXPECT_EQ(s.LastTurn(), std::chrono::steady_clock::time_point());
  s.Start();
  manual->WaitForSleeper();
  const auto first = s.LastTurn();
  EXPECT_NE(first, std::chrono::steady_clock::time_point());
  while (s.LastTurn() == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(fired.empty());
  }
  ASSERT_TRUE(manual->AdvanceToNextWake(local(2027, 3, 1, 0, 0)));
  manual->WaitForSleeper();
  s.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, std::vector<std::string>{"02-01 16:50"});
}

}  // namespace
}  // namespace crontab::cron
