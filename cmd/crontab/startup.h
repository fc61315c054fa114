// Start-up on a thread of its own, so that the main thread can act on a stop
// signal at any time, also while start-up is stuck (a database or a service
// that does not answer within its time limits yet).
//
// The start-up thread runs `init` (configuration, connections, job
// registration: may take long) and then `start` (starts the scheduler).
// Stop, called by main on SIGTERM or SIGINT, settles in one step what there
// is to stop: true when `start` has run (the service is up: stop the
// scheduler, wait for the card gifts), false when start-up is still in
// progress; `start` then never runs, no job has run, and main leaves with
// _exit while `init` may still be blocked.
//
// Thread-safety: Stop may be called from any thread, once.
//
// Example:
//   cmd::StartUp startUp([&] { configs::Init(); register(scheduler); },
//                        [&] { scheduler.Start(); });
//   stop->Receive();
//   if (!startUp.Stop()) _exit(0);   // start-up had not finished
//   scheduler.Stop(); ...
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace crontab::cmd {

class StartUp {
 public:
  StartUp(std::function<void()> init, std::function<void()> start);
  // Joins the start-up thread. REQUIRES: `init` ends; main never gets here
  // while it may be blocked, it leaves with _exit.
  ~StartUp();
  StartUp(const StartUp&) = delete;
  StartUp& operator=(const StartUp&) = delete;

  // True when `start` has run (the start-up thread is then joined);
  // otherwise it never will.
  bool Stop();

 private:
  std::mutex mu_;
  bool started_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // last: runs once the state above exists
};

}  // namespace crontab::cmd
