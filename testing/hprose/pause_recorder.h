// PauseRecorder: a clock (pkg/clock) for tests of code that pauses between
// the attempts of a call (rpc::RetryPause). Each such pause - a sleep on the
// clock bounded by a steady-time limit - is recorded and passes at once, so a
// test reads the pauses a call took without waiting for them. The time
// stands where the test puts it (a ManualClock underneath, manual()); every
// other sleep (clock::Pause, an unbounded SleepUntil) waits until the test
// moves the time, as on a ManualClock.
//
// Thread-safety: every member may be called from any thread.
//
// Example:
//   auto recorder = std::make_shared<fakes::PauseRecorder>();
//   clock::ScopedClock scope(recorder);
//   ... a call that retries ...
//   EXPECT_EQ(recorder->PausesMs(), (std::vector<int64_t>{500, 1000}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/clock/manual_clock.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::fakes {

class PauseRecorder final : public clock::Clock {
 public:
  explicit PauseRecorder(clock::TimePoint start = clock::TimePoint(std::chrono::seconds(1700000000)))
      : manual_(std::make_shared<clock::ManualClock>(start)) {}

  clock::TimePoint Now() const override { return manual_->Now(); }
  using clock::Clock::SleepUntil;
  void SleepUntil(clock::TimePoint deadline, clock::Wakeup& wake,
                  std::chrono::steady_clock::time_point realLimit) override {
    if (realLimit == std::chrono::steady_clock::time_point::max()) {
      manual_->SleepUntil(deadline, wake, realLimit);
      return;
    }
    std::function<void()> hook;
    {
      MutexLock lock(&mu_);
      pauses_.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - manual_->Now()).count());
      hook = std::exchange(onPause_, nullptr);
    }
    if (hook) hook();
  }
  void PauseFor(std::chrono::nanoseconds d, clock::Wakeup& wake) override {
    manual_->PauseFor(d, wake);
  }

  // Runs `hook` once, on the pausing thread, at the next call pause (to
  // change the world while a call waits, e.g. start a peer again).
  void OnNextPause(std::function<void()> hook) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    onPause_ = std::move(hook);
  }
  // The call pauses taken so far, in milliseconds, in order.
  std::vector<int64_t> PausesMs() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return pauses_;
  }
  // The time underneath: Set, Advance, WaitForSleeper, AdvanceToNextWake.
  clock::ManualClock& manual() { return *manual_; }

 private:
  const std::shared_ptr<clock::ManualClock> manual_;
  Mutex mu_;
  std::vector<int64_t> pauses_ GUARDED_BY(mu_);
  std::function<void()> onPause_ GUARDED_BY(mu_);
};

}  // namespace crontab::fakes
