#include "cmd/crontab/schedule.h"

#include <exception>
#include <thread>

#include "api/jobs.h"
#include "pkg/log/log.h"

namespace crontab::cmd {
namespace {

// The gift job stopped by the service has users left: not recorded, so the
// catch-up after the restart finishes it.
Error gifts(Error err) { return err == api::ErrGiftsStopped ? runs::ErrUnfinished : err; }

}  // namespace

const std::vector<JobRow>& JobTable() {
  using ctime::Time;
  static const std::vector<JobRow> table = {
      {"brivel", "0 8 * * *", "FishRank(daily)",
       "fish err:", [](const Time& at) { return api::FishRank(false, at); }, "fish-rank-daily"},
      {"brivel", "0 8 1 * *", "FishRank(monthly)",
       "fish_T err:", [](const Time& at) { return api::FishRank(true, at); }, "fish-rank-monthly"},
      {"brivel", "0 0 1 * *", "AtuoReceiveCard",
       "card_T err:", [](const Time& at) { return gifts(api::AtuoReceiveCard(at)); }, "card-gift"},
      {"brivel", "0 0 * * *", "UserWish",
       "fish_W err:", [](const Time& at) { return api::UserWish(at); }, "wish-reset"},
      {"zuno", "50 16 27 * *", "AtuoNaloReceiveCard", "card_Y err:",
       [](const Time& at) { return gifts(api::AtuoNaloReceiveCard(at)); }, "card-gift"},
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
                                 const std::map<std::string, std::chrono::minutes>& windows) {
  std::vector<runs::Job> out;
  for (const JobRow& row : table) {
    if (row.brand != brand) continue;
    auto w = windows.find(row.job);
    out.push_back(runs::Job{row.job, row.expr,
                            w == windows.end() ? std::chrono::minutes(0) : w->second,
                            [name = row.name, run = row.run](runs::TimePoint at) {
                              return RunCaught(name, [&] { return run(ctime::Time::FromSys(at)); });
                            }});
  }
  return out;
}

int CatchUp(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
            runs::TimePoint now) {
  auto jobs = std::make_shared<const std::vector<runs::Job>>(BrandJobs(brand, table, runs.windows));
  if (jobs->empty()) return 0;  // an idle service says nothing
  auto missed = runs::Missed(runs.env, *jobs, now);
  for (const auto& [job, firing] : missed) {
    // Detached like the scheduler's runs: the process exit ends them.
    std::thread([jobs, job = job, firing = firing, env = runs.env] {
      (void)runs::RunFiring(env, *job, firing);
    }).detach();
  }
  log::Info("catch-up: " + std::to_string(missed.size()) + " missed firings started");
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
    std::vector<runs::Job> jobs = BrandJobs(brand, {row}, runs.windows);
    auto id = scheduler.AddFunc(
        row.expr, [job = std::move(jobs.front()), env = runs.env](runs::TimePoint firing) {
          (void)runs::RunScheduled(env, job, firing, ctime::Now().ToSys());
        });
    if (!id.ok()) {
      log::Error(row.label, id.error());
      continue;
    }
    added++;
  }
  return added;
}

}  // namespace crontab::cmd
