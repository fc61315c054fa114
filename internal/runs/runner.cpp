/*
 * Runs job firings on background threads and decides which are due, late, already done or another
 * instance's. A firing is first claimed, then run while a helper thread renews the claim, then
 * recorded in the ledger or, when a stop cut it short, released for a later run. Instances that
 * lose the claim can watch the firing and take it over if the claim lapses with nothing in the
 * ledger. The ledger is thus the proof of completion and the claim a temporary lock, so completion
 * is recorded while the claim still stands. Runner keeps the list of active firings, which its
 * stop uses to release what did not end in time.
 */
#include "internal/runs/runner.h"

#include <charconv>
#include <exception>
#include <set>

#include "internal/runs/claim.h"
#include "internal/runs/ledger.h"
#include "pkg/clock/clock.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"
#include "utils/mutex.h"

namespace crontab::runs {
namespace {

using std::chrono::minutes;

// The store is chosen afresh at each call, so the answer follows whether env.redis yields a client
// at that moment. The file is used when env.redis is unset or returns null.
std::unique_ptr<Ledger> ledgerOf(const Env& env) {
  if (auto r = env.redis ? env.redis() : nullptr) return RedisLedger(r, env.brand);
  return FileLedger(env.dir, env.brand);
}

TimePoint floorMinute(TimePoint t) { return std::chrono::floor<minutes>(t); }

double unixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Renews the firing's claim every third of its lease until the run ends.
// The lease counts real time, whatever clock the process runs on.
std::unique_ptr<ThreadGroup> renewWhileRunning(const Env& env,
                                               std::shared_ptr<redis::Client> redis,
                                               const Job& job, TimePoint firing) {
  auto renewal = std::make_unique<ThreadGroup>();
  // The thread works on its own copies of the environment, name and firing. With a lease of 60
  // seconds it renews every 20, so one failed attempt leaves time for another before the key
  // expires.
  renewal->Go([env, redis, name = job.name, firing](std::stop_token stop) {
    const std::string what = name + " firing " + Stamp(firing);
    clock::SystemClock real;
    bool failing = false;
    bool lost = false;
    while (clock::Pause(real, std::chrono::duration_cast<std::chrono::nanoseconds>(env.lease) / 3,
                        stop)) {
      auto renewed = RenewClaim(redis, env.brand, name, firing, env.lease);
      if (!renewed.ok()) {
        if (!failing) {
          log::Warn(what + ": the claim could not be renewed, the run goes on:", renewed.error());
        }
        failing = true;
        continue;
      }
      failing = false;
      // Losing the claim does not stop the run; it is logged once, while the loop keeps trying
      // until the run ends.
      if (!*renewed && !lost) {
        // Another instance may run the firing now too; the card gift's
        // intents keep every user's gift single all the same.
        log::Error(what + ": the claim lapsed and is no longer this process's; the run goes on");
        lost = true;
      }
    }
  });
  return renewal;
}

// A mark of the run in the ledger (see ledger.h); a failure is logged.
void mark(const Env& env, const Job& job, Mark which, double unixSeconds) {
  if (Error err = ledgerOf(env)->SetMark(job.name, which, unixSeconds)) {
    log::Warn(job.name + ": the run's mark is not in the ledger:", err);
  }
}

// The gauges of `job` from the ledger's marks.
Error refreshMarks(Ledger& ledger, const Job& job) {
  auto marks = ledger.MarksOf(job.name);
  if (!marks.ok()) return marks.error();
  metrics::JobMarks(job.name, marks->started, marks->succeeded, marks->failed);
  return Error();
}

void record(const Env& env, const Job& job, TimePoint firing) {
  if (Error rec = ledgerOf(env)->Record(job.name, firing)) {
    log::Warn(job.name + " firing " + Stamp(firing) + " not recorded in the ledger:", rec);
  }
}

// Tells the hook of a failed run, once per job and firing.
void reportFailure(const Env& env, const Job& job, TimePoint firing, const Error& err) {
  // The hook is tested first, so that without one no failure mark is set. The mark is set before
  // the hook is called, so a hook that throws is logged and not called again for this firing while
  // the mark stands.
  if (!env.onFailure || !FirstFailure(env, job.name, firing)) return;
  try {
    env.onFailure(Failure{job.name, firing, err});
  } catch (const std::exception& e) {
    log::Error(job.name + " firing " + Stamp(firing) + ": the failure report failed:", e.what());
  } catch (...) {
    log::Error(job.name + " firing " + Stamp(firing) + ": the failure report failed");
  }
}

}  // namespace

// A job returns an error with this code to say that it was cut short; RunFiring tells such a run
// from a failed one by the code alone.
const Error ErrUnfinished = Error::Sentinel(ErrorCode::kCanceled, "stopped before its end");

// Steps through each firing in the window and keeps the last one not after `now`, so the cost
// grows with the number of firings in it.
std::optional<TimePoint> LatestFiring(const cron::Schedule& schedule, TimePoint now,
                                      minutes window) {
  std::optional<TimePoint> latest;
  // Next is strictly after its argument: start one minute before the window.
  for (std::optional<TimePoint> t = schedule.Next(floorMinute(now - window) - minutes(1));
       t && *t <= now; t = schedule.Next(*t)) {
    latest = *t;
  }
  // Rounding down lets the search begin slightly early. At 10:07:30 with a window of 60 minutes it
  // starts from 09:06 and can find 09:07, which is 30 seconds too old and is dropped here.
  if (latest && *latest < now - window) return std::nullopt;
  return latest;
}

bool IsFiring(const cron::Schedule& schedule, TimePoint at) {
  // Next is strictly after its argument, so asking from one minute earlier returns `at` itself if
  // the schedule fires then. A time with seconds is no firing.
  return floorMinute(at) == at && schedule.Next(at - minutes(1)) == at;
}

Result<std::map<std::string, minutes>> Windows(const char* setting) {
  // The table gives the defaults and also the accepted names: a setting for a job that is not
  // listed here is an error. "card-gift=2h,wish-reset=30m" changes those two and leaves the others
  // at six hours.
  std::map<std::string, minutes> w = {{"fish-rank-daily", std::chrono::hours(6)},
                                      {"fish-rank-monthly", std::chrono::hours(6)},
                                      {"card-gift", std::chrono::hours(6)},
                                      {"wish-reset", minutes(0)}};
  if (setting == nullptr) return w;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    // A trailing comma leaves nothing and ends the loop; an empty part before a comma has no "="
    // and is refused.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const Error bad("catch-up window \"" + std::string(part.substr(0, 64)) +
                    "\": want job=<minutes>m or job=<hours>h");
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return bad;
    const std::string job(part.substr(0, eq));
    std::string_view value = part.substr(eq + 1);
    if (!w.count(job)) return Error("catch-up window: no job named \"" + job.substr(0, 64) + "\"");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The upper bound keeps the conversion from hours far from overflow: 10000000 hours are
    // 600000000 minutes. The limit on the window itself is tested further down.
    if (ec != std::errc() || n < 0 || n > 10000000) return bad;
    const std::string_view unit(end, value.data() + value.size() - end);
    minutes m;
    // A bare "0" needs no unit, since zero is the same in both; a bare "5" is refused.
    if (unit == "m" || (unit.empty() && n == 0)) {
      m = minutes(n);
    } else if (unit == "h") {
      m = std::chrono::hours(n);
    } else {
      return bad;
    }
    if (m > kMaxWindow) return Error("catch-up window of " + job + ": more than 7 days");
    w[job] = m;
  }
  return w;
}

bool FirstFailure(const Env& env, const std::string& job, TimePoint firing) {
  const std::string key = "crontab:failed:" + env.brand + ":" + job + ":" + Stamp(firing);
  if (auto redis = env.redis ? env.redis() : nullptr) {
    auto set = redis->SetNX(key, "1", kFailureMarkTTL);
    // SetNX succeeds for one caller among all instances, and that one reports the failure.
    if (set.ok()) return *set;
    log::Warn(job + " firing " + Stamp(firing) +
                  ": Redis cannot be reached, the failure is reported from this process:",
              set.error());
  }
  struct Reported {
    Mutex mu;
    std::set<std::string> keys GUARDED_BY(mu);
  };
  static Reported* reported = new Reported;  // never destroyed: job threads outlive main
  MutexLock lock(&reported->mu);
  // insert tells whether the key was new. This memory is per process, so without Redis two
  // instances can each report the same failure.
  return reported->keys.insert(key).second;
}

// Claims and runs one firing, then settles the claim, ledger, marks and metrics. It blocks until
// the job returns. A run without a claim (kUnclaimed) takes the same path but has nothing to renew
// or release.
Outcome RunFiring(const Env& env, const Job& job, TimePoint firing, std::stop_token stop) {
  const std::string what = job.name + " firing " + Stamp(firing);
  auto redis = env.redis ? env.redis() : nullptr;
  const Claim claim = TakeClaim(redis, env.claims, env.brand, job.name, firing, env.lease);
  if (claim == Claim::kElsewhere) {
    metrics::JobSkipped(job.name, metrics::kRunElsewhere);
    return Outcome::kElsewhere;
  }
  const double startedAt = unixSeconds(clock::Now());
  metrics::JobStarted(job.name, startedAt);
  mark(env, job, Mark::kStarted, startedAt);
  // The duration is measured on the steady clock, which a change of the time of day does not
  // touch; the marks use the process's clock.
  const auto started = std::chrono::steady_clock::now();
  Error err;
  {
    // The inner block ends the renewal before the claim may be released below. A renewal after the
    // release would find the key gone and log a lapsed claim.
    std::unique_ptr<ThreadGroup> renewal;
    if (claim == Claim::kOurs) renewal = renewWhileRunning(env, redis, job, firing);
    // An exception becomes an error here, so that the bookkeeping below still happens.
    try {
      err = job.run(stop, firing);
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("unknown exception");
    }
  }  // the renewal stops with the run
  const bool cut = err.code() == ErrorCode::kCanceled;
  // A failed run is recorded as completed as well, so the catch-up does not repeat it. The claim
  // is then left to expire, and watchers find the firing in the ledger.
  if (!cut) {
    record(env, job, firing);
  } else if (claim == Claim::kOurs) {
    // Cut short by the stop: the catch-up after the restart must find the
    // firing free, on whichever instance it runs.
    ReleaseClaim(env.redis ? env.redis() : nullptr, env.brand, job.name, firing);
  }
  const double endedAt = unixSeconds(clock::Now());
  metrics::JobEnded(
      job.name,
      !err  ? metrics::kRunDone
      : cut ? metrics::kRunUnfinished
            : metrics::kRunFailed,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), endedAt);
  // A run cut short leaves just its start mark, counting neither as a success nor as a failure.
  if (!cut) mark(env, job, err ? Mark::kFailed : Mark::kSucceeded, endedAt);
  // Other processes' runs show too (a run by hand, another instance).
  if (Error err2 = refreshMarks(*ledgerOf(env), job)) {
    log::Warn(job.name + ": the ledger's marks cannot be read:", err2);
  }
  if (err) {
    log::Error(what + " failed:", err);
    // A cut run also returns kFailed, but the failure hook is not told of it.
    if (!cut) reportFailure(env, job, firing, err);
    return Outcome::kFailed;
  }
  log::Info(what + " done");
  return Outcome::kDone;
}

Outcome RunScheduled(const Env& env, const Job& job, TimePoint firing, TimePoint now,
                     std::stop_token stop) {
  // A firing within kOnTime of its minute goes straight to the claim, without asking the ledger.
  if (now - firing <= kOnTime) return RunFiring(env, job, firing, stop);
  if (now - firing > job.window) {
    log::Info(job.name + " firing " + Stamp(firing) + " missed: later than its catch-up window");
    metrics::JobSkipped(job.name, metrics::kRunMissed);
    return Outcome::kMissed;
  }
  // A late firing is a catch-up: not when the ledger has it already.
  auto done = ledgerOf(env)->Latest(job.name);
  // A later firing in the ledger settles this one too. If the ledger cannot be read, the firing
  // runs: a possible repeat is preferred to a loss.
  if (done.ok() && done->has_value() && **done >= firing) {
    log::Info(job.name + " firing " + Stamp(firing) + " ran already");
    metrics::JobSkipped(job.name, metrics::kRunElsewhere);
    return Outcome::kElsewhere;
  }
  metrics::JobCaughtUp(job.name);
  return RunFiring(env, job, firing, stop);
}

// Waits for another instance's run to complete, or takes the firing over. With a lease of 60
// seconds it looks every 20, until the ledger has the firing, the window passes or a stop is
// requested.
Outcome WatchClaimed(const Env& env, const Job& job, TimePoint firing, std::stop_token stop) {
  const std::string what = job.name + " firing " + Stamp(firing);
  clock::SystemClock real;
  const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(env.lease) / 3;
  for (;;) {
    if (!clock::Pause(real, every, stop)) return Outcome::kElsewhere;
    if (clock::Now() - firing > job.window) {
      log::Info(what + ": no longer watched, past its catch-up window");
      return Outcome::kElsewhere;
    }
    // The ledger is asked before the claim: a completed run leaves its claim to lapse, and a
    // missing key alone would look like a dead holder.
    auto done = ledgerOf(env)->Latest(job.name);
    if (done.ok() && done->has_value() && **done >= firing) return Outcome::kElsewhere;
    auto held = ClaimHeld(env.redis ? env.redis() : nullptr, env.brand, job.name, firing);
    // When Redis does not answer, nothing is known about the holder, so the watch goes on.
    if (!held.ok() || *held) continue;
    log::Info(what + ": its claim lapsed before the firing completed; taking it over");
    const Outcome o = RunFiring(env, job, firing, stop);
    // Several watchers may see the lapse at once. One wins the new claim; the others get
    // kElsewhere and go on watching the winner.
    if (o != Outcome::kElsewhere) return o;
  }
}

// Returns at most one firing per job, the latest in its window; older ones are not made up for.
// The pointers refer to elements of `jobs`, which must outlive the result and not be moved.
std::vector<std::pair<const Job*, TimePoint>> Missed(const Env& env, const std::vector<Job>& jobs,
                                                     TimePoint now) {
  std::vector<std::pair<const Job*, TimePoint>> out;
  auto ledger = ledgerOf(env);
  for (const Job& job : jobs) {
    if (job.window <= minutes(0)) continue;
    auto schedule = cron::Parse(job.expr);
    if (!schedule.ok()) continue;
    auto firing = LatestFiring(*schedule, now, job.window);
    if (!firing) continue;
    auto done = ledger->Latest(job.name);
    // An unreadable ledger counts as "not run": the warning is logged and the firing is still
    // added.
    if (!done.ok()) {
      log::Warn(job.name + ": the ledger cannot be read, catching up:", done.error());
    } else if (done->has_value() && **done >= *firing) {
      continue;
    }
    log::Info(job.name + " firing " + Stamp(*firing) + " has not run: catching up");
    metrics::JobCaughtUp(job.name);
    out.emplace_back(&job, *firing);
  }
  return out;
}

Error RefreshJobGauges(const Env& env, const std::vector<Job>& jobs, TimePoint now) {
  auto ledger = ledgerOf(env);
  Error first;
  for (const Job& job : jobs) {
    auto schedule = cron::Parse(job.expr);
    if (schedule.ok()) {
      // A span of 366 days finds the last due time even of a yearly schedule; 0 stands for none.
      auto due = LatestFiring(*schedule, now, std::chrono::hours(24 * 366));
      metrics::JobDue(job.name, due ? unixSeconds(*due) : 0);
    }
    // The first error is kept for the caller, while the remaining jobs are still refreshed.
    if (Error err = refreshMarks(*ledger, job); err && !first) first = err;
  }
  return first;
}

void Runner::TrackJobGauges(std::vector<Job> jobs, std::chrono::seconds every) {
  Go("job gauges", [this, jobs = std::move(jobs), every](std::stop_token stop) {
    bool failing = false;
    // Refreshes once at once and then after each pause, logging when reading starts to fail and
    // when it recovers.
    do {
      Error err = RefreshJobGauges(env_, jobs, clock::Now());
      if (err && !failing) log::Warn("job gauges: the ledger cannot be read:", err);
      if (!err && failing) log::Info("job gauges: the ledger is read again");
      failing = static_cast<bool>(err);
    } while (clock::Pause(every, stop));
  });
}

void Runner::Scheduled(const Job& job, TimePoint firing, TimePoint now) {
  // Job, firing and time are captured by value, since the thread outlives this call.
  go(job, firing,
     [this, job, firing, now](std::stop_token stop) {
       const Outcome o = RunScheduled(env_, job, firing, now, stop);
       return o == Outcome::kElsewhere ? WatchClaimed(env_, job, firing, stop) : o;
     },
     {});
}

void Runner::Start(const Job& job, TimePoint firing, std::function<void(Outcome)> done,
                   bool watch) {
  go(job, firing,
     [this, job, firing, watch](std::stop_token stop) {
       const Outcome o = RunFiring(env_, job, firing, stop);
       // Without `watch` the caller learns kElsewhere at once; with it, `done` waits for the end
       // of the watch and gets that outcome.
       return o == Outcome::kElsewhere && watch ? WatchClaimed(env_, job, firing, stop) : o;
     },
     std::move(done));
}

void Runner::go(const Job& job, TimePoint firing, std::function<Outcome(std::stop_token)> run,
                std::function<void(Outcome)> done) {
  if (threads_.StopRequested()) {
    log::Info(job.name + " firing " + Stamp(firing) + " not started: the service is stopping");
    // The run is dropped here and `done` is not called.
    return;
  }
  uint64_t id = 0;
  {
    MutexLock lock(&mu_);
    id = ++lastID_;
    // Registered before the thread starts, so that a stop arriving in between already finds the
    // firing in the list.
    active_[id] = Active{job.name, firing};
  }
  threads_.Go([this, id, run = std::move(run), done = std::move(done)](std::stop_token stop) {
    const Outcome outcome = run(stop);
    {
      MutexLock lock(&mu_);
      // Removed before `done` is called, so a slow callback does not make the firing look
      // unfinished to Stop.
      active_.erase(id);
    }
    if (done) done(outcome);
  });
}

void Runner::Go(const std::string& what, std::function<void(std::stop_token)> task) {
  if (threads_.StopRequested()) {
    log::Info(what + " not started: the service is stopping");
    return;
  }
  threads_.Go([what, task = std::move(task)](std::stop_token stop) {
    // An exception leaving a thread's function would end the whole process. Tasks started here are
    // not in active_, so Stop does not name them when they overrun.
    try {
      task(stop);
    } catch (const std::exception& e) {
      log::Error(what + " failed:", e.what());
    } catch (...) {
      log::Error(what + " failed:", "unknown exception");
    }
  });
}

bool Runner::Stop(std::chrono::steady_clock::time_point deadline) {
  threads_.RequestStop();
  if (threads_.WaitUntil(deadline)) return true;
  std::vector<Active> left;
  {
    MutexLock lock(&mu_);
    // Copied under the lock, so that the Redis calls below run without it and ending jobs can
    // still remove themselves.
    for (const auto& [id, a] : active_) left.push_back(a);
  }
  auto redis = env_.redis ? env_.redis() : nullptr;
  for (const Active& a : left) {
    log::Error("stop: " + a.job + " firing " + Stamp(a.firing) +
               " still runs after the grace period; it ends with the process");
    // Releasing lets another instance take the firing before the lease runs out. The key is
    // deleted only if it still names this process.
    ReleaseClaim(redis, env_.brand, a.job, a.firing);
  }
  // True also when the deadline passed but no firing was left active, for example when just a
  // background task was still running.
  return left.empty();
}

}  // namespace crontab::runs
