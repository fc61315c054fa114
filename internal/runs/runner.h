// Runs the firings of a brand's jobs: the scheduled ones, the catch-up of
// missed ones, and runs by hand, all the same way:
//
//   claim the firing (claim.h) -> run the job for it -> record it in the
//   ledger (ledger.h) once the run came to its end.
//
// The ledger holds runs that came to their end, successful or not: like a
// claim, it keeps a firing from running twice, and a failed run waits for
// the job's next firing (or a run by hand), as it always did. A run cut
// short by the service's stop (an error of code kCanceled, such as
// ErrUnfinished) is not recorded and gives its claim back, so the catch-up
// after the restart finishes it.
//
// Every firing runs on a thread of the Runner, which hands each the same
// stop token: the stop (a signal, the end of a run by hand) requests it,
// waits for the firings within the grace period and gives back the claims
// of those that still run. No firing thread is detached.
//
// A job is handed the time of its firing and makes every calendar decision
// from it, so a firing that runs late (a catch-up, a run by hand) does what
// it would have done on time.
//
// Catch-up: a job whose latest firing lies within its catch-up window and
// has no completed run in the ledger runs once now for that firing. The
// service asks for it at start-up; a scheduled firing that starts later than
// a minute after its time (the clock jumped forward, the machine slept) runs
// only within the window too. A window of zero means no catch-up.
//
// Which store the ledger is: Redis when a client is configured at the
// firing, else the file in `dir`.
//
// Thread-safety: the functions and the Runner's members may be called from
// any thread; firings of different jobs run in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/runs/claim.h"
#include "internal/runs/firing.h"
#include "pkg/cron/schedule.h"
#include "pkg/redis/redis.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"
#include "utils/thread_group.h"

namespace crontab::runs {

// How late a scheduled firing may start and still count as on time.
inline constexpr std::chrono::minutes kOnTime{1};
// The longest catch-up window a setting may give (the claims outlive it).
inline constexpr std::chrono::hours kMaxWindow{24 * 7};

struct Job {
  std::string name;  // as on the command line: "card-gift", "wish-reset", ...
  std::string expr;  // five-field cron expression, local time
  std::chrono::minutes window{0};
  // Runs the job for one firing; an error when it did not succeed, one of
  // code kCanceled (ErrUnfinished) when it stopped before its end because
  // `stop` was requested.
  std::function<Error(std::stop_token stop, TimePoint firing)> run;
};

// A run that failed: what the failure hook is told.
struct Failure {
  std::string job;
  TimePoint firing;
  Error err;
};

struct Env {
  std::string brand;
  bool claims = true;     // ClaimsEnabled()
  std::string dir = ".";  // the ledger file's directory without Redis
  std::function<std::shared_ptr<redis::Client>()> redis = redis::RDB;
  // Told of a failed run (not of one cut short by the stop), at most once per
  // job and firing: see FirstFailure. Runs on the job's thread after the run
  // is recorded; an exception from it is logged and dropped.
  std::function<void(const Failure&)> onFailure;
  std::chrono::seconds lease = kDefaultClaimLease;  // ClaimLease()
};

// "stopped before its end", code kCanceled: what a job cut short returns
// when it has nothing more precise.
extern const Error ErrUnfinished;

enum class Outcome {
  kDone,       // ran and succeeded; recorded
  kFailed,     // ran and failed (or threw); recorded unless cut short by the stop
  kElsewhere,  // claimed by another instance: not run here
  kMissed,     // too late for the job's catch-up window: not run
};

// The latest firing of `schedule` at or before `now` and not before
// now - window, if any.
std::optional<TimePoint> LatestFiring(const cron::Schedule& schedule, TimePoint now,
                                      std::chrono::minutes window);
// True when `at` is a minute at which `schedule` fires.
bool IsFiring(const cron::Schedule& schedule, TimePoint at);

// The catch-up windows: the defaults (6 hours for the ranking reports and
// the card gift, none for the wish reset), changed by a setting such as
// "card-gift=2h,wish-reset=30m,fish-rank-daily=0" (minutes "m" or hours
// "h"; at most kMaxWindow). A bad setting is an error naming the bad part;
// nothing of it applies.
Result<std::map<std::string, std::chrono::minutes>> Windows(const char* setting);

// True the first time a failure of `job` at `firing` is reported: with
// Redis, the key crontab:failed:<brand>:<job>:<YYYYMMDDHHMM> set with SET NX
// and the claims' expiry marks it for every instance; without Redis (or when
// it cannot be reached) this process remembers the firings it reported.
// So a failed firing run again by hand, or caught up again, is not reported
// twice.
bool FirstFailure(const Env& env, const std::string& job, TimePoint firing);

// Claim, run, record (and the failure hook): see above. `stop` is handed to
// the job. While the run lives its claim is renewed (claim.h); a renewal
// that fails is logged and the run goes on.
Outcome RunFiring(const Env& env, const Job& job, TimePoint firing, std::stop_token stop = {});

// A firing that RunFiring found claimed elsewhere, watched while it is within
// the job's window (until `stop`): every third of a lease, done when the
// ledger has it; when its claim has lapsed without it (the holder died), it
// is claimed and run here. The outcome of that run, or kElsewhere.
Outcome WatchClaimed(const Env& env, const Job& job, TimePoint firing, std::stop_token stop);

// The scheduled path: a firing started more than kOnTime after its time
// runs only when still within the job's window (else kMissed, logged) and
// not in the ledger already (else kElsewhere, logged).
Outcome RunScheduled(const Env& env, const Job& job, TimePoint firing, TimePoint now,
                     std::stop_token stop = {});

// The firings to catch up at `now`: for each job with a window, its latest
// firing within the window when the ledger has no completed run for it (a
// ledger that cannot be read is logged and counts as no run).
std::vector<std::pair<const Job*, TimePoint>> Missed(const Env& env, const std::vector<Job>& jobs,
                                                     TimePoint now);

// Sets each job's gauges: its latest due firing (within a year) from its
// schedule, and its last start, success and failure from the ledger's marks
// (ledger.h), which every run of any process leaves. The first error of the
// ledger, if any; the other jobs are still done.
Error RefreshJobGauges(const Env& env, const std::vector<Job>& jobs, TimePoint now);

// The owner of every running firing of the process (see above).
//
// Example:
//   runs::Runner runner(env);
//   scheduler.AddFunc(job.expr, [&](TimePoint f) { runner.Scheduled(job, f, clock::Now()); });
//   for (auto& [job, firing] : runs::Missed(env, jobs, now)) runner.Start(*job, firing);
//   ... on the stop:
//   if (!runner.Stop(std::chrono::steady_clock::now() + grace)) log ...
class Runner {
 public:
  explicit Runner(Env env) : env_(std::move(env)) {}
  // Requests the stop and waits for every firing, however long they take.
  ~Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const Env& env() const { return env_; }

  // RunScheduled on a thread of the runner; a firing claimed elsewhere is
  // watched (WatchClaimed).
  void Scheduled(const Job& job, TimePoint firing, TimePoint now) EXCLUDES(mu_);
  // RunFiring on a thread of the runner; with `watch` (a catch-up) a firing
  // claimed elsewhere is watched, without (a run by hand) it is not. `done`,
  // when set, is told the outcome on that thread.
  void Start(const Job& job, TimePoint firing, std::function<void(Outcome)> done = {},
             bool watch = false) EXCLUDES(mu_);

  // RefreshJobGauges now and then every `every` (by the process's clock), on
  // a thread of the runner, until the stop. A ledger that cannot be read is
  // logged when it starts and when it ends failing.
  void TrackJobGauges(std::vector<Job> jobs, std::chrono::seconds every = std::chrono::seconds(30));

  // Runs `task` on a thread of the runner, beside the firings: the stop
  // reaches it the same way. `what` names it in the log.
  void Go(const std::string& what, std::function<void(std::stop_token)> task) EXCLUDES(mu_);

  // The stop: no firing starts any more, every running one is asked to stop
  // and waited for until `deadline`; the claims of those still running then
  // are given back (only while they still name this process), so another
  // instance, or the catch-up after the restart, takes them. True when every
  // firing ended in time. Firings started after it see the stop at once.
  bool Stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  bool StopRequested() const { return threads_.StopRequested(); }

  // Firings running now.
  int Running() const { return threads_.Running(); }

 private:
  struct Active {
    std::string job;
    TimePoint firing;
  };
  void go(const Job& job, TimePoint firing, std::function<Outcome(std::stop_token)> run,
          std::function<void(Outcome)> done) EXCLUDES(mu_);

  const Env env_;
  Mutex mu_;
  std::map<uint64_t, Active> active_ GUARDED_BY(mu_);
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  ThreadGroup threads_;  // last: its destructor waits for the firings, which use the above
};

}  // namespace crontab::runs
