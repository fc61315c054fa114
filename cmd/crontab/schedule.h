// The schedule table: which jobs (api/jobs.h) each brand registers with the
// scheduler, at which times.
//
// Rows are registered in table order; before the first row of a brand its
// banner goes to standard output. A row whose expression the scheduler
// refuses is logged with the row's label and skipped. Every run goes through
// RunGuarded, which catches a failure that escapes the job (an exception),
// logs it with the job's name, and so keeps the service and the other entries
// running.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pkg/cron/scheduler.h"

namespace crontab::cmd {

struct JobRow {
  std::string brand;  // exact, case-sensitive brand tag
  std::string expr;   // five-field cron expression, local time
  std::string name;   // job name used when a run fails
  std::string label;  // logged when the registration fails
  std::function<void()> run;
};

// The service's table.
const std::vector<JobRow>& JobTable();

// The banner printed before a brand's rows ("wolaiye", "niyaogansha"), or
// empty for an unknown brand.
std::string Banner(const std::string& brand);

// Registers the rows of `brand` from `table`, after printing its banner (and a
// line break) to `out`. Returns how many entries were added.
int RegisterBrand(cron::Scheduler& scheduler, const std::string& brand,
                  const std::vector<JobRow>& table, std::FILE* out);

// Runs `job`, logging an escaped exception at error level with `name`.
void RunGuarded(const std::string& name, const std::function<void()>& job);

}  // namespace crontab::cmd
