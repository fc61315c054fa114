#include "pkg/clock/manual_clock.h"

#include <algorithm>

namespace crontab::clock {

TimePoint ManualClock::Now() const {
  return TimePoint(TimePoint::duration(now_.load(std::memory_order_acquire)));
}

void ManualClock::SleepUntil(TimePoint deadline, Wakeup& wake,
                             std::chrono::steady_clock::time_point realLimit) {
  Sleeper self{deadline, &wake};
  {
    MutexLock lock(&mu_);
    sleepers_.push_back(&self);
    sleeperCame_.SignalAll();
  }
  {
    // The time is read without mu_: a move of the time made after this read
    // takes wake.mu_ to signal, so it cannot slip in before the wait.
    MutexLock lock(&wake.mu_);
    while (!wake.notified_ && Now() < deadline) {
      if (realLimit == std::chrono::steady_clock::time_point::max()) {
        wake.cv_.Wait(&wake.mu_);
      } else if (!wake.cv_.WaitUntil(&wake.mu_, realLimit)) {
        break;
      }
    }
  }
  // Unlisted before the notification is consumed: a test never sees this
  // sleep as going on once it has ended.
  MutexLock lock(&mu_);
  sleepers_.remove(&self);
  MutexLock wakeLock(&wake.mu_);
  wake.notified_ = false;
}

void ManualClock::Set(TimePoint t) {
  MutexLock lock(&mu_);
  setLocked(t);
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(&mu_);
  setLocked(Now() + std::chrono::duration_cast<TimePoint::duration>(d));
}

void ManualClock::setLocked(TimePoint t) {
  now_.store(t.time_since_epoch().count(), std::memory_order_release);
  // Listed sleepers stay alive while mu_ is held: they unlist themselves
  // under it.
  for (Sleeper* s : sleepers_) {
    MutexLock lock(&s->wake->mu_);
    s->wake->cv_.SignalAll();
  }
  sleeperCame_.SignalAll();
}

bool ManualClock::sleeping(const Sleeper& s) const {
  if (s.deadline <= Now()) return false;
  MutexLock lock(&s.wake->mu_);
  return !s.wake->notified_;
}

const ManualClock::Sleeper* ManualClock::earliestSleeping() const {
  const Sleeper* earliest = nullptr;
  for (const Sleeper* s : sleepers_) {
    if (sleeping(*s) && (earliest == nullptr || s->deadline < earliest->deadline)) earliest = s;
  }
  return earliest;
}

int ManualClock::countSleeping() const {
  int n = 0;
  for (const Sleeper* s : sleepers_) n += sleeping(*s) ? 1 : 0;
  return n;
}

void ManualClock::WaitForSleepers(int n) {
  MutexLock lock(&mu_);
  while (countSleeping() < n) sleeperCame_.Wait(&mu_);
}

bool ManualClock::WaitForSleeperFor(std::chrono::milliseconds realWait) {
  const auto until = std::chrono::steady_clock::now() + realWait;
  MutexLock lock(&mu_);
  while (countSleeping() < 1) {
    if (!sleeperCame_.WaitUntil(&mu_, until)) return countSleeping() >= 1;
  }
  return true;
}

std::optional<TimePoint> ManualClock::NextWake() const {
  MutexLock lock(&mu_);
  const Sleeper* s = earliestSleeping();
  if (s == nullptr) return std::nullopt;
  return s->deadline;
}

bool ManualClock::AdvanceToNextWake(TimePoint limit) {
  MutexLock lock(&mu_);
  const Sleeper* s;
  while ((s = earliestSleeping()) == nullptr) sleeperCame_.Wait(&mu_);
  const bool within = s->deadline <= limit;
  setLocked(within ? s->deadline : limit);
  return within;
}

}  // namespace crontab::clock
