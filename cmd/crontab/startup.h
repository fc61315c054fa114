// Start-up on a thread of its own, so that the main thread can act on a stop
// at any time, also while start-up is stuck (a database or a service that
// does not answer within its time limits yet).
//
// The start-up thread runs `init` (configuration, connections, job
// registration: may take long; false when start-up failed, which `init`
// reports itself) and then, when it succeeded, `start` (starts the
// scheduler). Stop, called by main when the process is to stop, settles in
// one step what there is to stop: true when `start` has run (the service is
// up: stop the scheduler, stop the firings), false when start-up is still in
// progress or failed; `start` then never runs, no job has run, and main
// leaves with _exit while `init` may still be blocked.
//
// Thread-safety: Stop may be called from any thread, once.
//
// Example:
//   cmd::StartUp startUp([&] { return !service.Start(); }, [&] { scheduler.Start(); });
//   auto why = stopper.Wait();
//   if (!startUp.Stop()) exitProcess(why.status);   // start-up had not finished
//   scheduler.Stop(); ...
#pragma once

#include <functional>
#include <thread>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::cmd {

class StartUp {
 public:
  StartUp(std::function<bool()> init, std::function<void()> start);
  // Joins the start-up thread. REQUIRES: `init` ends; main never gets here
  // while it may be blocked, it leaves with _exit.
  ~StartUp();
  StartUp(const StartUp&) = delete;
  StartUp& operator=(const StartUp&) = delete;

  // True when `start` has run (the start-up thread is then joined);
  // otherwise it never will.
  bool Stop() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: runs once the state above exists
};

}  // namespace crontab::cmd
