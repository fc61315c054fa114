// Runs the firings of a brand's jobs: the scheduled ones, the catch-up of
// missed ones, and runs by hand, all the same way:
//
//   claim the firing (claim.h) -> run the job for it -> record it in the
//   ledger (ledger.h) once the run came to its end.
//
// The ledger holds runs that came to their end, successful or not: like a
// claim, it keeps a firing from running twice, and a failed run waits for
// the job's next firing (or a run by hand), as it always did. A run cut
// short by the service's stop (ErrUnfinished) is not recorded and gives its
// claim back, so the catch-up after the restart finishes it.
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
// Thread-safety: the functions may be called from any thread; firings of
// different jobs run in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs/redis.h"
#include "internal/runs/firing.h"
#include "pkg/cron/schedule.h"
#include "utils/error.h"

namespace crontab::runs {

// How late a scheduled firing may start and still count as on time.
inline constexpr std::chrono::minutes kOnTime{1};
// The longest catch-up window a setting may give (the claims outlive it).
inline constexpr std::chrono::hours kMaxWindow{24 * 7};

struct Job {
  std::string name;  // as on the command line: "card-gift", "wish-reset", ...
  std::string expr;  // five-field cron expression, local time
  std::chrono::minutes window{0};
  // Runs the job for one firing; an error when it did not succeed,
  // ErrUnfinished when it stopped before its end.
  std::function<Error(TimePoint firing)> run;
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
  std::function<std::shared_ptr<configs::RedisClient>()> redis = configs::RDB;
  // Told of a failed run (not of one cut short by the stop), at most once per
  // job and firing: see FirstFailure. Runs on the job's thread after the run
  // is recorded; an exception from it is logged and dropped.
  std::function<void(const Failure&)> onFailure;
};

extern const Error ErrUnfinished;

enum class Outcome {
  kDone,       // ran and succeeded; recorded
  kFailed,     // ran and failed (or threw); recorded unless ErrUnfinished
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

// Claim, run, record (and the failure hook): see above.
Outcome RunFiring(const Env& env, const Job& job, TimePoint firing);

// The scheduled path: a firing started more than kOnTime after its time
// runs only when still within the job's window (else kMissed, logged) and
// not in the ledger already (else kElsewhere, logged).
Outcome RunScheduled(const Env& env, const Job& job, TimePoint firing, TimePoint now);

// The firings to catch up at `now`: for each job with a window, its latest
// firing within the window when the ledger has no completed run for it (a
// ledger that cannot be read is logged and counts as no run).
std::vector<std::pair<const Job*, TimePoint>> Missed(const Env& env, const std::vector<Job>& jobs,
                                                     TimePoint now);

}  // namespace crontab::runs
