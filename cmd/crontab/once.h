// The commands that do one thing and exit (cli.h): a run by hand of one
// job's firing, and the list of the brand's jobs. Both start the
// configuration as the service does (agollo.json, the backup file, the
// databases, Redis, the VADI client), so a run by hand sees what the service
// sees, and goes through the same claim and ledger (internal/runs).
//
// A run by hand is for one firing of the job: the one --at names (it must be
// a firing of the job's schedule and not in the future), or else the job's
// latest. It runs on the process's Runner like any firing, so the stop
// reaches it the same way. Outcome lines go to standard error; the exit
// status is 0 only when the job ran and succeeded, 1 when it failed, was
// stopped or the firing was claimed by another run (--force runs it without
// a claim: the Runner's claims are off), 2 for a job the brand does not have
// or a time that is no firing of it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/crontab/cli.h"
#include "cmd/crontab/schedule.h"

namespace crontab::cmd {

// Makes the process's standard output a copy of standard error and returns a
// stream on the original standard output, for a command whose answer must
// stay apart from whatever else writes there (log lines, banners); stdout
// itself when that cannot be done.
std::FILE* KeepStandardOutputForAnswer();

// Starts `command` (kRun) for `brand` with `table` at `now` on runs.runner;
// `done` is told the exit status: at once for a job or time it refuses,
// otherwise when the run ends (on the run's thread).
void RunByHand(const Command& command, const std::string& brand, const std::vector<JobRow>& table,
               const Runs& runs, runs::TimePoint now, std::FILE* err,
               std::function<void(int status)> done);

// Writes the brand's jobs with their schedules, next firings and catch-up
// windows to `out`; the exit status (0).
int ListJobs(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
             runs::TimePoint now, std::FILE* out);

}  // namespace crontab::cmd
