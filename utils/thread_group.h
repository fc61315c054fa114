// ThreadGroup: threads that one owner starts, stops and waits for, so that no
// thread of the service is ever detached.
//
// Go starts a function on a thread of its own and hands it the group's stop
// token; RequestStop asks every thread of the group (running now or started
// later) to stop; WaitUntil waits, up to a deadline, until none runs. A
// thread that has ended is joined by the next Go or WaitUntil, so a
// long-lived group does not pile up finished threads. The destructor requests
// the stop and joins every thread: a thread that ignores its token holds it
// up.
//
// Threads of a group may start further threads in it (a run that hands part
// of its work to a thread of its own).
//
// Thread-safety: every member may be called from any thread, except that the
// destructor must not run on one of the group's own threads.
//
// Example:
//   ThreadGroup runs;
//   runs.Go([](std::stop_token stop) { while (!stop.stop_requested()) work(); });
//   runs.RequestStop();
//   if (!runs.WaitUntil(std::chrono::steady_clock::now() + grace)) ... still running ...
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <stop_token>
#include <thread>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `fn` on a new thread of the group. An exception that escapes `fn`
  // ends the process, as on any thread: catch what you expect inside.
  void Go(std::function<void(std::stop_token)> fn) EXCLUDES(mu_);

  void RequestStop() { stop_.request_stop(); }
  std::stop_token Token() const { return stop_.get_token(); }
  bool StopRequested() const { return stop_.stop_requested(); }

  // Waits until no thread of the group runs, or `deadline` passes; true when
  // none runs.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // The threads running now.
  int Running() const EXCLUDES(mu_);

 private:
  struct Member {
    std::thread thread;
    bool done = false;
  };
  void reapLocked() REQUIRES(mu_);

  std::stop_source stop_;
  mutable Mutex mu_;
  CondVar ended_;                          // a member is done
  std::list<Member> members_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace crontab
