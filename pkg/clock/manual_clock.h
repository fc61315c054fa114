// ManualClock: a Clock whose time moves only when a test moves it, as
// Abseil's simulated clock. Moving it (Set, Advance) wakes every sleeper whose
// deadline it reaches; a sleeper whose Wakeup is notified wakes as on any
// clock.
//
// A test can also wait for the code under test to go to sleep and jump to
// the time it sleeps for (AdvanceToNextWake), so it walks a scheduler from one
// firing to the next without real waiting.
//
// Thread-safety: every member may be called from any thread.
//
// Lock order: the clock's mu_ before a sleeper's Wakeup lock.
//
// Example:
//   auto manual = std::make_shared<clock::ManualClock>(start);
//   clock::ScopedClock scope(manual);
//   cron::Scheduler s;  ... s.Start();
//   while (manual->AdvanceToNextWake(end)) {}
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <optional>

#include "pkg/clock/clock.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::clock {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

  TimePoint Now() const override;
  using Clock::SleepUntil;
  void SleepUntil(TimePoint deadline, Wakeup& wake,
                  std::chrono::steady_clock::time_point realLimit) override EXCLUDES(mu_);

  // Sets the time (also backwards) and wakes the sleepers it makes due.
  void Set(TimePoint t) EXCLUDES(mu_);
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);

  // Waits until someone sleeps: a sleep whose deadline is later than the time
  // and whose Wakeup is not notified. WaitForSleepers(n) waits for n of them.
  void WaitForSleeper() EXCLUDES(mu_) { WaitForSleepers(1); }
  void WaitForSleepers(int n) EXCLUDES(mu_);
  // Waits up to `realWait` of real time for someone to sleep; true when
  // someone does.
  bool WaitForSleeperFor(std::chrono::milliseconds realWait) EXCLUDES(mu_);
  // The earliest deadline of the sleepers now, if anyone sleeps.
  std::optional<TimePoint> NextWake() const EXCLUDES(mu_);
  // Waits until someone sleeps, then moves the time to the earliest deadline
  // of the sleepers when that is not later than `limit`, and returns true;
  // otherwise sets the time to `limit` and returns false.
  bool AdvanceToNextWake(TimePoint limit) EXCLUDES(mu_);

 private:
  struct Sleeper {
    TimePoint deadline;
    Wakeup* wake;
  };

  bool sleeping(const Sleeper& s) const REQUIRES(mu_);
  const Sleeper* earliestSleeping() const REQUIRES(mu_);
  int countSleeping() const REQUIRES(mu_);
  void setLocked(TimePoint t) REQUIRES(mu_);

  // Written under mu_, read without it.
  std::atomic<TimePoint::rep> now_;

  mutable Mutex mu_;
  CondVar sleeperCame_;                           // a sleeper came, or the time went back
  std::list<Sleeper*> sleepers_ GUARDED_BY(mu_);  // alive while listed
};

}  // namespace crontab::clock
