// The process's stop: one request, one path.
//
// Whatever ends the process asks the Stopper: a stop signal (SIGTERM or
// SIGINT to the service; also SIGHUP and SIGQUIT to a run by hand), a reload
// that leaves the service unable to go on (status 2), a start-up that failed
// (status 2), the end of a run by hand (its status). The first request
// decides the exit status; later ones are ignored. main waits for it and
// then stops the same way every time: no firing starts any more, the running
// ones are asked to stop and waited for within the grace period, their
// claims are given back, and the process exits.
//
// The grace period: a gift that the VADI service has confirmed must be
// committed to its log row before the process ends, so the stop waits for
// the firings up to it. Set it with the environment variable
// CRONTAB_STOP_GRACE_SECONDS (whole seconds, 0 to 86400); the default, 60 s,
// outlasts one VADI call's 30 s time-out. A supervisor's own stop time-out
// (systemd's TimeoutStopSec) should be longer still.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::cmd {

inline constexpr std::chrono::seconds kDefaultStopGrace{60};

// The grace period from the variable's text; null (unset) gives the
// default. A text that is not a whole number of seconds in range gives the
// default and a description of the problem in *problem.
std::chrono::seconds StopGrace(const char* text, std::string* problem);

class Stopper {
 public:
  // What asked for the stop.
  enum class Cause { kSignal, kFatal, kDone };
  struct Request {
    Cause cause = Cause::kDone;
    int status = 0;
    int signal = 0;  // kSignal: which
  };

  // Asks for the stop; true for the first request, which decides.
  bool Ask(Request request) EXCLUDES(mu_);
  // Blocks until a stop was asked for and returns the first request.
  Request Wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar asked_;
  bool done_ GUARDED_BY(mu_) = false;
  Request first_ GUARDED_BY(mu_);
};

}  // namespace crontab::cmd
