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
// Each firing runs through internal/runs: claimed, run for its scheduled
// time, recorded in the ledger; a firing that starts late runs only within
// its job's catch-up window. CatchUp starts the firings missed while the
// service was down.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/runs/runner.h"
#include "pkg/cron/scheduler.h"
#include "pkg/ctime/ctime.h"

namespace crontab::cmd {

struct JobRow {
  std::string brand;                                // exact, case-sensitive brand tag
  std::string expr;                                 // five-field cron expression, local time
  std::string name;                                 // job name used when a run fails
  std::string label;                                // logged when the registration fails
  std::function<Error(const ctime::Time& at)> run;  // one firing of the job
  std::string job;  // its name on the command line, in claims and in the ledger
};

// How the registered entries run their firings.
struct Runs {
  runs::Env env;
  std::map<std::string, std::chrono::minutes> windows;  // runs::Windows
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
// `windows` (none for a job it does not name).
std::vector<runs::Job> BrandJobs(const std::string& brand, const std::vector<JobRow>& table,
                                 const std::map<std::string, std::chrono::minutes>& windows);

// Starts, each on a thread of its own, the firings of `brand` missed within
// their windows at `now` (runs::Missed), and logs how many ("catch-up:")
// when the brand has jobs. Returns how many.
int CatchUp(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
            runs::TimePoint now);

// Runs `job`, logging an escaped exception at error level with `name`.
void RunGuarded(const std::string& name, const std::function<void()>& job);
// The same for a job with a result: an escaped exception becomes its error.
Error RunCaught(const std::string& name, const std::function<Error()>& job);

}  // namespace crontab::cmd
