// Scheduler: runs callbacks at the times their cron expressions name.
//
// Entries are added with AddFunc (expression + callback), which yields an id
// or the parse error. A callback may take the firing it runs for: the
// scheduled minute, which is the latest one due when the clock jumped over
// several (they fire once, not once each). After Start, one loop thread sleeps until the earliest
// next firing; when entries are due it starts each one in a thread of its own
// and computes their next time, so a long job never delays the loop or
// another job, and two runs of one entry may overlap. There is no job wrapper:
// a run is never skipped because an earlier one is still going. Stop ends the
// loop (no entry fires afterwards) without waiting for runs in progress. The
// runs' threads are the scheduler's own (the destructor waits for them),
// unless a Launcher hands each run to an owner of its own: the service's
// firing runner (internal/runs), which stops them and waits for them.
//
// The loop makes a turn at least every kTurnEvery of steady time, also when
// the next firing is far away, and marks it (LastTurn, and the metric
// crontab_scheduler_last_turn_timestamp_seconds): a loop that stopped turning
// is seen by the health check. A turn that finds nothing due only sleeps
// again, so when entries fire does not change.
//
// Time comes from the process's clock (pkg/clock): tests put a ManualClock
// in place and walk the scheduler from one firing to the next instead of
// sleeping. The scheduler logs nothing.
//
// Thread-safety: AddFunc, Start and Stop may be called from any thread.
//
// Example:
//   cron::Scheduler c;
//   auto id = c.AddFunc("0 8 * * *", [] { api::FishRank(false); });
//   if (!id.ok()) log::Error("fish err:", id.error());
//   c.Start();
//   ...
//   c.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/cron/schedule.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"
#include "utils/thread_group.h"

namespace crontab::cron {

using EntryID = int;

class Scheduler {
 public:
  // Starts a job run; the default runs it on a thread of the scheduler's own.
  using Launcher = std::function<void(std::function<void()>)>;

  static constexpr std::chrono::milliseconds kTurnEvery{10000};

  // `turnEvery`: the longest steady time between two turns of the loop.
  explicit Scheduler(Launcher launch = nullptr, std::chrono::milliseconds turnEvery = kTurnEvery);
  ~Scheduler();  // stops the loop, joins it, then waits for the runs it started
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Result<EntryID> AddFunc(std::string_view expr, std::function<void()> fn) EXCLUDES(mu_);
  Result<EntryID> AddFunc(std::string_view expr, std::function<void(TimePoint firing)> fn)
      EXCLUDES(mu_);
  // Starts the loop for the firings after the clock's time now, or after
  // `from`: a caller that catches up the firings up to `from` itself passes
  // the same time, so that no firing is left out or run by both.
  void Start() EXCLUDES(mu_);
  void Start(TimePoint from) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  // The steady time of the loop's last turn; the epoch before the first.
  std::chrono::steady_clock::time_point LastTurn() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastTurn_.load(std::memory_order_relaxed)));
  }

 private:
  struct Entry {
    EntryID id;
    Schedule schedule;
    std::function<void(TimePoint)> fn;
    std::optional<TimePoint> next;  // none: never fires
  };
  void run() EXCLUDES(mu_);

  ThreadGroup runs_;  // the default launcher's runs; destroyed after the loop is joined

  // Constant after construction.
  const Launcher launch_;
  const std::chrono::milliseconds turnEvery_;
  clock::Wakeup wake_;  // ends the loop's sleep when the entries or the state change

  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  EntryID lastID_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread loop_;  // started by Start under mu_, joined by the destructor
  std::atomic<std::chrono::steady_clock::rep> lastTurn_{0};
};

}  // namespace crontab::cron
