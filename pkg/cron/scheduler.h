// Scheduler: runs callbacks at the times their cron expressions name.
//
// Entries are added with AddFunc (expression + callback), which yields an id
// or the parse error. After Start, one loop thread sleeps until the earliest
// next firing; when entries are due it starts each one in a thread of its own
// and computes their next time, so a long job never delays the loop or
// another job, and two runs of one entry may overlap. There is no job wrapper:
// a run is never skipped because an earlier one is still going. Stop ends the
// loop (no entry fires afterwards) without waiting for runs in progress: the
// job threads are detached on purpose, since the service does not await jobs
// at shutdown and the process exit ends them.
//
// Time comes from a Clock, so tests drive the scheduler with a manual clock
// instead of sleeping. The scheduler logs nothing.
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

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cron/schedule.h"
#include "utils/error.h"

namespace crontab::cron {

// The scheduler's view of time. SleepUntil returns early when Interrupt is
// called; it may also return spuriously.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint deadline) = 0;
  virtual void Interrupt() = 0;
};

// The wall clock.
std::shared_ptr<Clock> SystemClock();

using EntryID = int;

class Scheduler {
 public:
  // Starts a job run; the default starts a detached thread.
  using Launcher = std::function<void(std::function<void()>)>;

  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock(), Launcher launch = nullptr);
  ~Scheduler();  // stops the loop and joins it
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Result<EntryID> AddFunc(std::string_view expr, std::function<void()> fn);
  void Start();
  void Stop();

 private:
  struct Entry {
    EntryID id;
    Schedule schedule;
    std::function<void()> fn;
    TimePoint next;
  };
  void run();

  const std::shared_ptr<Clock> clock_;
  const Launcher launch_;

  std::mutex mu_;  // guards everything below
  std::vector<Entry> entries_;
  EntryID lastID_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace crontab::cron
