// The service's own metrics, all in the process's registry (Default()), all
// named here. Every family and every series of a fixed label value (the
// outcomes) exists from the first call of any function below, at 0, so a
// scraper sees them before anything happened; the per-job series exist once
// RegisterJobs named the jobs.
//
// Labels hold only fixed texts of the code: job names as on the command line
// ("card-gift", ...) and outcome words. No configuration value, user id or
// secret ever becomes a label or a value here.
//
// Thread-safety: every function may be called from any thread; recording
// takes no global lock (a labelled series is looked up under its family's
// lock, a VADI call records through atomics only).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace crontab::metrics {

// Makes every family and the fixed series (idempotent).
void RegisterService();

// The standard process_* series (start time, CPU seconds, resident and
// virtual memory, open and maximum descriptors), read from /proc at every
// scrape; RegisterService registers them too.
void RegisterProcess();
// Makes the series of these jobs at 0 (start, success, failure times, the
// run outcomes, durations, catch-ups).
void RegisterJobs(const std::vector<std::string>& jobs);
// crontab_build_info{version} 1.
void SetBuildInfo(const std::string& version);

// Outcome words of crontab_job_runs_total.
inline constexpr const char* kRunDone = "done";
inline constexpr const char* kRunFailed = "failed";
inline constexpr const char* kRunUnfinished = "unfinished";
inline constexpr const char* kRunElsewhere = "elsewhere";
inline constexpr const char* kRunMissed = "missed";

// A run starts now (`unixSeconds` from the process's clock).
void JobStarted(const std::string& job, double unixSeconds);
// A run ended: done, failed or unfinished, after `seconds`. Done sets the
// last success time, failed the last failure time (to `unixSeconds`).
void JobEnded(const std::string& job, const char* outcome, double seconds, double unixSeconds);
// The marks of the job's runs as the ledger holds them (runs of any process:
// other instances, runs by hand): the last start, success and failure
// gauges move forward to them, never back.
void JobMarks(const std::string& job, double started, double succeeded, double failed);
// The job's latest firing that was due, at `unixSeconds` (0: none within a
// year).
void JobDue(const std::string& job, double unixSeconds);
// A firing not run here: kRunElsewhere or kRunMissed.
void JobSkipped(const std::string& job, const char* outcome);
// A missed firing started late (the catch-up).
void JobCaughtUp(const std::string& job);

// One user's gift step ended with `outcome`: given, below_limit, declined,
// failed, unconfirmed, not_logged, stopped, already_given.
void GiftStep(const char* outcome);
// A settlement of a pending gift intent: "given", "not_given", "pending".
void GiftSettled(const char* outcome);
// The gift intents pending, as counted now.
void GiftIntentsPending(int64_t n);

// A report mail was sent, or its sending failed.
void ReportMail(bool sent);

// One VADI call ended after `seconds` (reconnects and re-sends included).
void VadiCall(double seconds);
// The VADI client reconnects after a call found the connection gone.
void VadiReconnect();

// The configuration: a record was put in place (start-up or reload); a
// change event was applied or not; a served configuration did not decode.
void ConfigLoaded();
void ConfigReload(bool applied);
// Whether the last configuration published was refused (crontab_config_refused 1)
// or the one in use is the last published (0).
void ConfigRefused(bool refused);
void ConfigDecodeFailure();

// The scheduler's loop made a turn at `unixSeconds`.
void SchedulerTurn(double unixSeconds);

}  // namespace crontab::metrics
