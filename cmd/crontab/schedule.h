// The schedule table: which jobs (api/jobs.h) each brand registers with the
// scheduler, at which times.
//
// Rows are registered in table order; before the first row of a brand its
// banner goes to standard output. A row whose expression the scheduler
// refuses is logged with the row's label and skipped. Every run goes through
// RunGuarded, which catches a failure that escapes the job (an exception),
// logs it with the job's name, and so keeps the service and the other entries
// running.
//
// Each firing runs through internal/runs on a thread of the process's
// Runner: claimed, run for its scheduled time with a context of its own
// (api/context.h), recorded in the ledger; a firing that starts late runs
// only within its job's catch-up window. CatchUp starts the firings missed
// while the service was down on the same Runner, so the stop reaches them
// all.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/context.h"
#include "internal/runs/runner.h"
#include "pkg/cron/scheduler.h"
#include "pkg/ctime/ctime.h"

namespace crontab::cmd {

struct JobRow {
  std::string brand;                                // exact, case-sensitive brand tag
  std::string expr;                                 // five-field cron expression, local time
  std::string name;                                 // job name used when a run fails
  std::string label;                                // logged when the registration fails
  // One firing of the job, with the run's context.
  std::function<Error(const api::Context& ctx, const ctime::Time& at)> run;
  std::string job;  // its name on the command line, in claims and in the ledger
};

// How the registered entries run their firings.
struct Runs {
  // Runs every firing; null registers the entries without running anything
  // (the schedule's own tests).
  runs::Runner* runner = nullptr;
  std::map<std::string, std::chrono::minutes> windows;  // runs::Windows
  // The context of one run; null: api::DefaultContext.
  std::function<api::Context(std::stop_token)> context;
};

// The service's table.
const std::vector<JobRow>& JobTable();

// The banner printed before a brand's rows ("wolaiye", "niyaogansha"), or
// empty for an unknown brand.
std::string Banner(const std::string& brand);

// Registers the rows of `brand` from `table`, after printing its banner (and a
// line break) to `out`. Returns how many entries were added.
int RegisterBrand(cron::Scheduler& scheduler, const std::string& brand,
                  const std::vector<JobRow>& table, std::FILE* out, const Runs& runs = {});

// The rows of `brand` as the runner's jobs, with their windows from
// `runs.windows` (none for a job it does not name), each run handed a
// context from `runs.context` with its stop token.
std::vector<runs::Job> BrandJobs(const std::string& brand, const std::vector<JobRow>& table,
                                 const Runs& runs);

// Starts on the runner the firings of `brand` missed within their windows
// at `now` (runs::Missed), and logs how many ("catch-up:") when the brand
// has jobs. Returns how many.
int CatchUp(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
            runs::TimePoint now);

// Runs `job`, logging an escaped exception at error level with `name`.
void RunGuarded(const std::string& name, const std::function<void()>& job);
// The same for a job with a result: an escaped exception becomes its error.
Error RunCaught(const std::string& name, const std::function<Error()>& job);

}  // namespace crontab::cmd
