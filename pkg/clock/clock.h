// The process's one clock: every reader of the current time (the calendar
// code in pkg/ctime, the logger, the scheduler) asks clock::Now(), and the
// scheduler waits with clock::SleepUntil. Tests put a ManualClock
// (manual_clock.h) in place with ScopedClock, so a test that moves time moves
// it for all of them at once, and a sleeper wakes when the time it waits for
// is reached, without real waiting.
//
// A Wakeup ends a sleep early: the sleeper owns it, anyone may Notify it. A
// notification given while nobody sleeps on it ends the next sleep at once;
// a sleep consumes the notification.
//
// Thread-safety: Now and SleepUntil may be called from any thread, also while
// a ScopedClock is being put in place or taken away. A sleep that began on a
// replaced clock goes on on that clock until it ends. ScopedClock objects are
// made and destroyed on one thread; they nest, the innermost wins.
//
// This package depends on nothing but the standard library and utils' lock
// types, so that every package may use it without a cycle.
//
// Example:
//   clock::Wakeup wake;                    // a member of the sleeper
//   clock::SleepUntil(clock::Now() + std::chrono::minutes(5), wake);
//   ... elsewhere: wake.Notify();          // the sleep ends now
//
//   // in a test:
//   auto manual = std::make_shared<clock::ManualClock>(start);
//   clock::ScopedClock scope(manual);
//   manual->Advance(std::chrono::hours(1));  // wakes sleepers that are due
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::clock {

using TimePoint = std::chrono::system_clock::time_point;

class ManualClock;
class SystemClock;

// Ends a SleepUntil early (see the header comment).
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify() EXCLUDES(mu_);

 private:
  friend class ManualClock;
  friend class SystemClock;

  Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until Now() reaches `deadline` or `wake` is notified, and
  // consumes the notification.
  void SleepUntil(TimePoint deadline, Wakeup& wake) {
    SleepUntil(deadline, wake, std::chrono::steady_clock::time_point::max());
  }
  // As above, and returns at the latest when the steady clock reaches
  // `realLimit` (a sleeper that must show it is alive, whatever the clock in
  // place says; a manual clock's sleeper then simply sleeps again).
  virtual void SleepUntil(TimePoint deadline, Wakeup& wake,
                          std::chrono::steady_clock::time_point realLimit) = 0;
  // Blocks for `d` or until `wake` is notified (see Pause below). The
  // default sleeps until Now() + d on this clock.
  virtual void PauseFor(std::chrono::nanoseconds d, Wakeup& wake);
};

// The system clock. Its sleeps wait at most a minute at a time on a steady
// clock, so a jump of the wall clock (or a suspended machine) is noticed soon.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  using Clock::SleepUntil;
  void SleepUntil(TimePoint deadline, Wakeup& wake,
                  std::chrono::steady_clock::time_point realLimit) override;
  // Counts steady time: a jump of the wall clock neither stretches nor cuts
  // a pause.
  void PauseFor(std::chrono::nanoseconds d, Wakeup& wake) override;
};

// The clock in place: the system clock unless a ScopedClock put another one.
std::shared_ptr<Clock> Current();

// Current()->Now(), without a lock or a reference count while the system
// clock is in place.
TimePoint Now();

// Current()->SleepUntil(deadline, wake[, realLimit]).
void SleepUntil(TimePoint deadline, Wakeup& wake);
void SleepUntil(TimePoint deadline, Wakeup& wake, std::chrono::steady_clock::time_point realLimit);

// A pause of `d` between two attempts of something (a retry's wait, a
// reconnect's pause): steady time on the system clock; under a ManualClock a
// sleep until its Now() + d, which the test ends by moving the time. A stop
// request on `stop` ends it at once. True when the whole pause passed, false
// when a stop ended it (also when the stop was requested before).
bool Pause(std::chrono::nanoseconds d, std::stop_token stop = {});
// The same on a given clock.
bool Pause(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop = {});

// Puts a clock in place for the life of the object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  // A ManualClock standing at `start` until the test moves it.
  explicit ScopedClock(TimePoint start);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace crontab::clock
