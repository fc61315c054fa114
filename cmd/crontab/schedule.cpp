/*
 * Turns table rows into runnable jobs and feeds them to the runner by two routes: the scheduler's
 * callbacks and the catch-up at start. Both build their jobs through BrandJobs, so a job gets the
 * same window, context and exception handling whichever route starts it. The closures own copies
 * of what they need from the rows and from Runs, while the runner is held by bare pointer and must
 * outlive the scheduler entries that use it.
 */
#include "cmd/crontab/schedule.h"

#include <exception>

#include "api/card_gift.h"
#include "api/jobs.h"
#include "pkg/clock/clock.h"
#include "pkg/log/log.h"

namespace crontab::cmd {

const std::vector<JobRow>& JobTable() {
  using api::Context;
  using ctime::Time;
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid. Two brands use the job name "card-gift"; lookups filter by brand first, and
  // CatchUp recognizes the gift job by this exact name.
  static const std::vector<JobRow> table = {
      {"brivel", "0 8 * * *", "FishRank(daily)", "fish err:",
       [](const Context& ctx, const Time& at) { return api::FishRank(ctx, false, at); },
       "fish-rank-daily"},
      {"brivel", "0 8 1 * *", "FishRank(monthly)", "fish_T err:",
       [](const Context& ctx, const Time& at) { return api::FishRank(ctx, true, at); },
       "fish-rank-monthly"},
      {"brivel", "0 0 1 * *", "AtuoReceiveCard", "card_T err:",
       [](const Context& ctx, const Time& at) { return api::AtuoReceiveCard(ctx, at); },
       "card-gift"},
      {"brivel", "0 0 * * *", "UserWish", "fish_W err:",
       [](const Context& ctx, const Time& at) { return api::UserWish(ctx, at); }, "wish-reset"},
      {"zuno", "50 16 27 * *", "AtuoNaloReceiveCard", "card_Y err:",
       [](const Context& ctx, const Time& at) { return api::AtuoNaloReceiveCard(ctx, at); },
       "card-gift"},
  };
  return table;
}

std::string Banner(const std::string& brand) {
  if (brand == "brivel") return "wolaiye";
  if (brand == "zuno") return "niyaogansha";
  return "";
}

void RunGuarded(const std::string& name, const std::function<void()>& job) {
  (void)RunCaught(name, [&] {
    job();
    return Error();
  });
}

Error RunCaught(const std::string& name, const std::function<Error()>& job) {
  try {
    // An error the job returns passes through without being logged here; only exceptions are
    // logged and converted.
    return job();
  } catch (const std::exception& e) {
    log::Error(name + " failed:", e.what());
    return Error(e.what());
  } catch (...) {
    log::Error(name + " failed:", "unknown exception");
    return Error("unknown exception");
  }
}

std::vector<runs::Job> BrandJobs(const std::string& brand, const std::vector<JobRow>& table,
                                 const Runs& runs) {
  std::vector<runs::Job> out;
  // The conditional yields a std::function in both cases, which the jobs below copy, so they do
  // not depend on `runs` staying alive.
  auto contextFor = runs.context ? runs.context : [](std::stop_token stop) {
    return api::DefaultContext(std::move(stop));
  };
  for (const JobRow& row : table) {
    if (row.brand != brand) continue;
    auto w = runs.windows.find(row.job);
    out.push_back(runs::Job{
        row.job, row.expr, w == runs.windows.end() ? std::chrono::minutes(0) : w->second,
        [name = row.name, run = row.run, contextFor](std::stop_token stop, runs::TimePoint at) {
          // Making the context happens inside the guard too, so an exception from it becomes the
          // run's error like one from the job.
          return RunCaught(name, [&] {
            // The context is taken when the run starts: its configuration is
            // the record current then.
            const api::Context ctx = contextFor(std::move(stop));
            return run(ctx, ctime::Time::FromSys(at));
          });
        }});
  }
  return out;
}

int CatchUp(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
            runs::TimePoint now) {
  const std::vector<runs::Job> jobs = BrandJobs(brand, table, runs);
  // This check also protects the use of the runner just below.
  if (jobs.empty() || runs.runner == nullptr) return 0;  // an idle service says nothing
  auto missed = runs::Missed(runs.runner->env(), jobs, now);
  bool giftCaughtUp = false;
  for (const auto& [job, firing] : missed) {
    runs.runner->Start(*job, firing, {}, /*watch=*/true);
    // Remembers that the gift job is among the missed firings, so the loop below does not start a
    // second settlement beside its run.
    giftCaughtUp = giftCaughtUp || job->name == "card-gift";
  }
  log::Info("catch-up: " + std::to_string(missed.size()) + " missed firings started");
  // Gifts of the gift job's latest firing left pending by a run that ended
  // (a lost answer, a crash of an instance whose firing completed
  // elsewhere): settled now, unless the caught-up run settles them itself.
  for (const runs::Job& job : jobs) {
    if (job.name != "card-gift" || giftCaughtUp) continue;
    auto schedule = cron::Parse(job.expr);
    if (!schedule.ok()) continue;
    // 62 days exceeds the longest gap of a monthly schedule, 31 days. For "50 16 27 * *" on 20
    // March the search reaches back to 27 February 16:50.
    auto latest = runs::LatestFiring(*schedule, now, std::chrono::hours(24 * 62));
    if (!latest) continue;
    auto contextFor = runs.context;
    const ctime::Time at = ctime::Time::FromSys(*latest);
    runs.runner->Go("gift settlement at start", [contextFor, at](std::stop_token stop) {
      const api::Context ctx =
          contextFor ? contextFor(std::move(stop)) : api::DefaultContext(std::move(stop));
      api::SettleAtStart(ctx, at);
    });
  }
  // Counts the missed firings only; a settlement started above is not included.
  return static_cast<int>(missed.size());
}

int RegisterBrand(cron::Scheduler& scheduler, const std::string& brand,
                  const std::vector<JobRow>& table, std::FILE* out, const Runs& runs) {
  int added = 0;
  bool bannerDone = false;
  for (const JobRow& row : table) {
    if (row.brand != brand) continue;
    if (!bannerDone) {
      std::fprintf(out, "%s\n", Banner(brand).c_str());
      std::fflush(out);
      bannerDone = true;
    }
    // A table of this single row gives exactly one job, as its brand has just been matched, so
    // front() is valid.
    std::vector<runs::Job> jobs = BrandJobs(brand, {row}, runs);
    auto id = scheduler.AddFunc(
        row.expr, [job = std::move(jobs.front()), runner = runs.runner](runs::TimePoint firing) {
          // The scheduled time and the actual time are passed separately, so a late start can be
          // measured against the job's window while the job still runs for its scheduled time.
          if (runner != nullptr) runner->Scheduled(job, firing, clock::Now());
        });
    // A refused row is not counted, though the banner may already have been printed for it.
    if (!id.ok()) {
      log::Error(row.label, id.error());
      continue;
    }
    added++;
  }
  return added;
}

}  // namespace crontab::cmd
