/*
 * Keeps cron entries with their next firing times and runs the due ones from one loop thread.
 * Adding an entry to a running scheduler, or stopping it, changes state under mu_ and notifies
 * wake_ so the sleeping loop looks again. Each turn collects due callbacks under the lock,
 * launches them outside it, and sleeps only if none were due.
 */
#include "pkg/cron/scheduler.h"

#include <algorithm>
#include <utility>

#include "pkg/metrics/service.h"

namespace crontab::cron {

Scheduler::Scheduler(Launcher launch, std::chrono::milliseconds turnEvery)
    : launch_(launch ? std::move(launch) : [this](std::function<void()> fn) {
        runs_.Go([fn = std::move(fn)](std::stop_token) { fn(); });
      }),
      turnEvery_(turnEvery) {}

Scheduler::~Scheduler() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

Result<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void()> fn) {
  return AddFunc(expr, [fn = std::move(fn)](TimePoint) { fn(); });
}

Result<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void(TimePoint)> fn) {
  auto schedule = Parse(expr);
  if (!schedule.ok()) return schedule.error();
  MutexLock lock(&mu_);
  Entry e{++lastID_, *schedule, std::move(fn), std::nullopt};
  if (running_) e.next = e.schedule.Next(clock::Now());
  entries_.push_back(std::move(e));
  if (running_) wake_.Notify();
  return lastID_;
}

void Scheduler::Start() { Start(clock::Now()); }

void Scheduler::Start(TimePoint from) {
  MutexLock lock(&mu_);
  // stopping_ is never cleared, so a stopped scheduler cannot restart and loop_ is assigned at
  // most once.
  if (running_ || stopping_) return;
  running_ = true;
  for (auto& e : entries_) e.next = e.schedule.Next(from);
  loop_ = std::thread([this] { run(); });
}

void Scheduler::Stop() {
  {
    MutexLock lock(&mu_);
    if (!running_) return;
    running_ = false;
    stopping_ = true;
  }
  wake_.Notify();
}

void Scheduler::run() {
  MutexLock lock(&mu_);
  while (running_) {
    TimePoint now = clock::Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    lastTurn_.store(steadyNow.time_since_epoch().count(), std::memory_order_relaxed);
    metrics::SchedulerTurn(std::chrono::duration<double>(now.time_since_epoch()).count());
    std::vector<std::function<void()>> due;
    TimePoint earliest = TimePoint::max();
    for (auto& e : entries_) {
      if (!e.next) continue;  // never fires
      if (*e.next <= now) {
        // The latest firing passed runs; the walk ends at the next one.
        TimePoint firing = *e.next;
        std::optional<TimePoint> t = e.schedule.Next(firing);
        // A daily midnight entry due on the 2nd, seen at 05:00 on the 4th, ends with firing on the
        // 4th and t on the 5th.
        for (; t && *t <= now; t = e.schedule.Next(*t)) firing = *t;
        // Copies fn, as entries_ may reallocate once the lock is released.
        due.push_back([fn = e.fn, firing] { fn(firing); });
        e.next = t;
        if (!e.next) continue;
      }
      earliest = std::min(earliest, *e.next);
    }
    // A launcher may run the callback inline, and that may call AddFunc or Stop, which take mu_.
    lock.Unlock();
    for (auto& fn : due) launch_(std::move(fn));
    // Inline runs may have outlasted earliest, so the clock is read again before any sleep.
    if (due.empty()) {
      clock::SleepUntil(
          earliest == TimePoint::max() ? clock::Now() + std::chrono::hours(24) : earliest, wake_,
          steadyNow + turnEvery_);
    }
    lock.Lock();
  }
}

}  // namespace crontab::cron
