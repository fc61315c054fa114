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
// loop (no entry fires afterwards) without waiting for runs in progress: the
// job threads are detached on purpose, since the service does not await jobs
// at shutdown and the process exit ends them.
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

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/cron/schedule.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::cron {

using EntryID = int;

class Scheduler {
 public:
  // Starts a job run; the default starts a detached thread.
  using Launcher = std::function<void(std::function<void()>)>;

  explicit Scheduler(Launcher launch = nullptr);
  ~Scheduler();  // stops the loop and joins it
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Result<EntryID> AddFunc(std::string_view expr, std::function<void()> fn) EXCLUDES(mu_);
  Result<EntryID> AddFunc(std::string_view expr, std::function<void(TimePoint firing)> fn)
      EXCLUDES(mu_);
  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  struct Entry {
    EntryID id;
    Schedule schedule;
    std::function<void(TimePoint)> fn;
    TimePoint next;
  };
  void run() EXCLUDES(mu_);

  // Constant after construction.
  const Launcher launch_;
  clock::Wakeup wake_;  // ends the loop's sleep when the entries or the state change

  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  EntryID lastID_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread loop_;  // started by Start under mu_, joined by the destructor
};

}  // namespace crontab::cron
