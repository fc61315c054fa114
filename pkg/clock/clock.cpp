/*
 * Hands out the process-wide current time and blocks callers until a deadline, a pause's end or a
 * notification. The free functions go through Current(), which picks the replacement in g_clock or
 * the shared system clock. Sleepers loop under the Wakeup's mutex, so a Notify between their check
 * of notified_ and their wait isn't lost.
 */
#include "pkg/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "pkg/clock/manual_clock.h"

namespace crontab::clock {
namespace {

// The clock in place; null means the system clock. `replaced` lets Now skip
// the lock while nothing is replaced.
Mutex g_mu;
std::shared_ptr<Clock> g_clock GUARDED_BY(g_mu);
std::atomic<bool> g_replaced{false};

std::shared_ptr<Clock> SystemInstance() {
  static const std::shared_ptr<Clock>* clock = new std::shared_ptr<Clock>(new SystemClock());
  return *clock;  // never destroyed: read from any thread until the exit
}

}  // namespace

void Wakeup::Notify() {
  MutexLock lock(&mu_);
  notified_ = true;
  cv_.SignalAll();
}

void SystemClock::SleepUntil(TimePoint deadline, Wakeup& wake,
                             std::chrono::steady_clock::time_point realLimit) {
  MutexLock lock(&wake.mu_);
  while (!wake.notified_) {
    const TimePoint now = Now();
    if (now >= deadline) break;
    const auto steadyNow = std::chrono::steady_clock::now();
    if (steadyNow >= realLimit) break;
    // Recomputed each round: with the deadline 5 minutes off and realLimit 10 seconds off, the
    // minute's slice shrinks to 10 seconds. Comparing the remaining time, not steadyNow + slice,
    // also works for a realLimit of time_point::max().
    auto slice =
        std::min<std::chrono::system_clock::duration>(deadline - now, std::chrono::minutes(1));
    if (realLimit - steadyNow < slice) {
      slice = std::chrono::duration_cast<std::chrono::system_clock::duration>(realLimit - steadyNow);
    }
    wake.cv_.WaitUntil(&wake.mu_, steadyNow + slice);
  }
  // Cleared on every exit, so a notification that arrives just as the deadline passes is used up
  // too.
  wake.notified_ = false;
}

void Clock::PauseFor(std::chrono::nanoseconds d, Wakeup& wake) {
  SleepUntil(Now() + std::chrono::duration_cast<TimePoint::duration>(d), wake);
}

void SystemClock::PauseFor(std::chrono::nanoseconds d, Wakeup& wake) {
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(&wake.mu_);
  // `until` is fixed before the loop, so a spurious wakeup doesn't lengthen the pause.
  while (!wake.notified_) {
    if (!wake.cv_.WaitUntil(&wake.mu_, until)) break;
  }
  wake.notified_ = false;
}

std::shared_ptr<Clock> Current() {
  if (g_replaced.load(std::memory_order_acquire)) {
    MutexLock lock(&g_mu);
    // The last ScopedClock may have gone since the flag was read; null then falls through to the
    // system clock.
    if (g_clock) return g_clock;
  }
  return SystemInstance();
}

TimePoint Now() {
  if (!g_replaced.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  return Current()->Now();
}

void SleepUntil(TimePoint deadline, Wakeup& wake) { Current()->SleepUntil(deadline, wake); }

void SleepUntil(TimePoint deadline, Wakeup& wake, std::chrono::steady_clock::time_point realLimit) {
  Current()->SleepUntil(deadline, wake, realLimit);
}

bool Pause(std::chrono::nanoseconds d, std::stop_token stop) {
  return Pause(*Current(), d, std::move(stop));
}

bool Pause(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  Wakeup wake;
  // A stop requested since the check above runs the callback right here, and the pause then ends
  // at once. Declared after `wake`, so it is destroyed first and no callback can touch a dead
  // Wakeup.
  std::stop_callback onStop(stop, [&wake] { wake.Notify(); });
  clock.PauseFor(d, wake);
  return !stop.stop_requested();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
  MutexLock lock(&g_mu);
  previous_ = std::exchange(g_clock, std::move(clock));
  // Written under g_mu to keep the flag in step with g_clock; a null `clock` brings the system
  // clock back for this scope.
  g_replaced.store(g_clock != nullptr, std::memory_order_release);
}

ScopedClock::ScopedClock(TimePoint start) : ScopedClock(std::make_shared<ManualClock>(start)) {}

ScopedClock::~ScopedClock() {
  std::shared_ptr<Clock> mine;  // released after the lock
  MutexLock lock(&g_mu);
  mine = std::exchange(g_clock, std::move(previous_));
  g_replaced.store(g_clock != nullptr, std::memory_order_release);
}

}  // namespace crontab::clock
