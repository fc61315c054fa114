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

std::unique_ptr<Ledger> ledgerOf(const Env& env) {
  if (auto r = env.redis ? env.redis() : nullptr) return RedisLedger(r, env.brand);
  return FileLedger(env.dir, env.brand);
}

TimePoint floorMinute(TimePoint t) { return std::chrono::floor<minutes>(t); }

double unixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void record(const Env& env, const Job& job, TimePoint firing) {
  if (Error rec = ledgerOf(env)->Record(job.name, firing)) {
    log::Warn(job.name + " firing " + Stamp(firing) + " not recorded in the ledger:", rec);
  }
}

// Tells the hook of a failed run, once per job and firing.
void reportFailure(const Env& env, const Job& job, TimePoint firing, const Error& err) {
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

const Error ErrUnfinished = Error::Sentinel("stopped before its end");

std::optional<TimePoint> LatestFiring(const cron::Schedule& schedule, TimePoint now,
                                      minutes window) {
  std::optional<TimePoint> latest;
  // Next is strictly after its argument: start one minute before the window.
  for (TimePoint t = schedule.Next(floorMinute(now - window) - minutes(1));
       t != TimePoint{} && t <= now; t = schedule.Next(t)) {
    latest = t;
  }
  if (latest && *latest < now - window) return std::nullopt;
  return latest;
}

bool IsFiring(const cron::Schedule& schedule, TimePoint at) {
  return floorMinute(at) == at && schedule.Next(at - minutes(1)) == at;
}

Result<std::map<std::string, minutes>> Windows(const char* setting) {
  std::map<std::string, minutes> w = {{"fish-rank-daily", std::chrono::hours(6)},
                                      {"fish-rank-monthly", std::chrono::hours(6)},
                                      {"card-gift", std::chrono::hours(6)},
                                      {"wish-reset", minutes(0)}};
  if (setting == nullptr) return w;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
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
    if (ec != std::errc() || n < 0 || n > 10000000) return bad;
    const std::string_view unit(end, value.data() + value.size() - end);
    minutes m;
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
    auto set = redis->SetNX(key, "1", kClaimTTL);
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
  return reported->keys.insert(key).second;
}

Outcome RunFiring(const Env& env, const Job& job, TimePoint firing) {
  const std::string what = job.name + " firing " + Stamp(firing);
  const Claim claim =
      TakeClaim(env.redis ? env.redis() : nullptr, env.claims, env.brand, job.name, firing);
  if (claim == Claim::kElsewhere) {
    metrics::JobSkipped(job.name, metrics::kRunElsewhere);
    return Outcome::kElsewhere;
  }
  metrics::JobStarted(job.name, unixSeconds(clock::Now()));
  const auto started = std::chrono::steady_clock::now();
  Error err;
  try {
    err = job.run(firing);
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  if (err != ErrUnfinished) {
    record(env, job, firing);
  } else if (claim == Claim::kOurs) {
    // Cut short by the stop: the catch-up after the restart must find the
    // firing free, on whichever instance it runs.
    ReleaseClaim(env.redis ? env.redis() : nullptr, env.brand, job.name, firing);
  }
  metrics::JobEnded(
      job.name,
      !err                   ? metrics::kRunDone
      : err == ErrUnfinished ? metrics::kRunUnfinished
                             : metrics::kRunFailed,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      unixSeconds(clock::Now()));
  if (err) {
    log::Error(what + " failed:", err);
    if (err != ErrUnfinished) reportFailure(env, job, firing, err);
    return Outcome::kFailed;
  }
  log::Info(what + " done");
  return Outcome::kDone;
}

Outcome RunScheduled(const Env& env, const Job& job, TimePoint firing, TimePoint now) {
  if (now - firing <= kOnTime) return RunFiring(env, job, firing);
  if (now - firing > job.window) {
    log::Info(job.name + " firing " + Stamp(firing) + " missed: later than its catch-up window");
    metrics::JobSkipped(job.name, metrics::kRunMissed);
    return Outcome::kMissed;
  }
  // A late firing is a catch-up: not when the ledger has it already.
  auto done = ledgerOf(env)->Latest(job.name);
  if (done.ok() && done->has_value() && **done >= firing) {
    log::Info(job.name + " firing " + Stamp(firing) + " ran already");
    metrics::JobSkipped(job.name, metrics::kRunElsewhere);
    return Outcome::kElsewhere;
  }
  metrics::JobCaughtUp(job.name);
  return RunFiring(env, job, firing);
}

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

}  // namespace crontab::runs
