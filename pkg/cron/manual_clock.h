// ManualClock: a Clock for tests whose time moves only when the test says so.
//
// The scheduler's loop blocks in SleepUntil; AdvanceToNextWake waits until the
// loop sleeps, then moves the time to the deadline it sleeps for, so a test
// walks the scheduler from one firing to the next without real waiting.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pkg/cron/scheduler.h"

namespace crontab::cron {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    if (interrupted_) {
      interrupted_ = false;
      return;
    }
    sleeping_ = true;
    deadline_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, [&] { return interrupted_ || now_ >= deadline; });
    sleeping_ = false;
    interrupted_ = false;
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    sleeping_ = false;  // the sleep ends: waiters wait for the next one
    cv_.notify_all();
  }

  // Waits until the loop sleeps.
  void WaitSleeping() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_; });
  }

  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

  // Waits until the loop sleeps, then jumps to its deadline when that is not
  // later than `limit`. Returns the new time, or false when the next wake
  // would pass `limit` (the time is then set to `limit`).
  bool AdvanceToNextWake(TimePoint limit) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_; });
    bool within = deadline_ <= limit;
    now_ = within ? deadline_ : limit;
    sleeping_ = false;
    cv_.notify_all();
    return within;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  TimePoint deadline_{};
  bool sleeping_ = false;
  bool interrupted_ = false;
};

}  // namespace crontab::cron
