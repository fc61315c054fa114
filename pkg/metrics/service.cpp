/*
 * Keeps the service's metric families in one bundle of references and gives the rest of the
 * program small recording functions that write into it. The first call that needs the bundle
 * builds it through families(), which runs make() once and registers everything with the default
 * registry, so no recording function depends on RegisterService having run before. Recording then
 * means picking a series by its label values and setting, raising or observing it. The
 * configuration's age is the exception: ConfigLoaded stores a steady-clock time in an atomic, and
 * a callback turns that into seconds when the gauge is read.
 */
#include "pkg/metrics/service.h"

#include <atomic>

#include "pkg/metrics/metrics.h"

namespace crontab::metrics {
namespace {

// RegisterJobs walks this list to make the run series of each job. An outcome word missing here
// would have no series until its first firing is counted.
constexpr const char* kRunOutcomes[] = {kRunDone, kRunFailed, kRunUnfinished, kRunElsewhere,
                                        kRunMissed};
constexpr const char* kGiftOutcomes[] = {"given",      "below_limit", "declined",
                                         "failed",     "unconfirmed", "not_logged",
                                         "stopped",    "already_given", "held"};
constexpr const char* kSettlements[] = {"given", "not_given", "pending"};

using Steady = std::chrono::steady_clock;

// Steady time of the last configuration put in place, in ticks; 0: none yet.
std::atomic<Steady::rep> configLoadedAt{0};

// Holds references only; the metrics belong to the registry, which must outlive this struct. A
// Family member still needs With() and label values to reach a series, while a plain Gauge,
// Counter or Histogram member is the single series of a family without labels.
struct Families {
  Family<Gauge>& build;
  Family<Gauge>& lastStart;
  Family<Gauge>& lastSuccess;
  Family<Gauge>& lastFailure;
  Family<Gauge>& due;
  Family<Histogram>& duration;
  Family<Counter>& runs;
  Family<Counter>& catchups;
  Family<Counter>& gifts;
  Family<Counter>& settlements;
  Gauge& pendingIntents;
  Family<Counter>& mails;
  Histogram& vadiCalls;
  Counter& vadiReconnects;
  Family<Counter>& reloads;
  Counter& decodeFailures;
  Gauge& refused;
  Gauge& lastTurn;
};

Families make() {
  Registry& r = Default();
  // The initialisers are matched to the members by position, not by name. Two neighbours of the
  // same type, such as lastSuccess and lastFailure, could be swapped here and still compile, with
  // each value then published under the other's name, so a new family goes at the same place in
  // both lists.
  Families f{
      r.AddGauge("crontab_build_info", "Version of the running service.", {"version"}),
      r.AddGauge("crontab_job_last_start_timestamp_seconds",
                 "Unix time of the job's last run start (0: none yet).", {"job_name"}),
      r.AddGauge("crontab_job_last_success_timestamp_seconds",
                 "Unix time of the end of the job's last successful run (0: none yet).", {"job_name"}),
      r.AddGauge("crontab_job_last_failure_timestamp_seconds",
                 "Unix time of the end of the job's last failed run (0: none yet).", {"job_name"}),
      r.AddGauge("crontab_job_latest_due_timestamp_seconds",
                 "Unix time of the job's latest firing that was due (0: none within a year).",
                 {"job_name"}),
      r.AddHistogram("crontab_job_duration_seconds", "Length of the job's runs.", JobBuckets(),
                     {"job_name"}),
      r.AddCounter("crontab_job_runs_total",
                   "Firings by outcome: done, failed, unfinished (stopped before its end), "
                   "elsewhere (claimed by another instance or ran already), missed (later than "
                   "its catch-up window).",
                   {"job_name", "outcome"}),
      r.AddCounter("crontab_job_catchups_total", "Missed firings started late by the catch-up.",
                   {"job_name"}),
      r.AddCounter("crontab_gifts_total", "Card gift steps (one user each) by outcome.",
                   {"outcome"}),
      r.AddCounter("crontab_gift_settlements_total",
                   "Pending gift intents settled from the user's card count, by outcome: given, "
                   "not_given, pending (the count fits neither: left for the operator).",
                   {"outcome"}),
      r.AddGauge("crontab_gift_intents_pending",
                 "Gift intents whose outcome is not known, as last counted (after a gift run, a "
                 "settlement or the start).")
          .Get(),
      r.AddCounter("crontab_report_mails_total", "Report mails by outcome: sent, failed.",
                   {"outcome"}),
      r.AddHistogram("crontab_vadi_call_duration_seconds",
                     "Length of VADI calls, reconnects and re-sends included.", CallBuckets())
          .Get(),
      r.AddCounter("crontab_vadi_reconnects_total",
                   "Reconnects of the VADI client after a call found its connection gone.")
          .Get(),
      r.AddCounter("crontab_config_reloads_total",
                   "Configuration change events by outcome: applied, failed (did not decode, or "
                   "was refused: the service runs on with the configuration it had).",
                   {"outcome"}),
      r.AddCounter("crontab_config_decode_failures_total",
                   "Served configurations that did not decode (at start-up and on a change).")
          .Get(),
      r.AddGauge("crontab_config_refused",
                 "1 while the last configuration published was refused (the service runs on "
                 "the one it had), else 0.")
          .Get(),
      r.AddGauge("crontab_scheduler_last_turn_timestamp_seconds",
                 "Unix time of the scheduler loop's last turn.")
          .Get(),
  };
  // This gauge has no member in Families because nothing sets it: its value is computed by the
  // callback from configLoadedAt.
  r.AddGaugeFunc("crontab_config_age_seconds",
                 "Seconds since the configuration in use was put in place (0: none loaded).", [] {
                   // Relaxed order is enough, since the tick count is the whole message and no
                   // other data is published through it.
                   const auto at = configLoadedAt.load(std::memory_order_relaxed);
                   if (at == 0) return 0.0;
                   // The stored ticks are turned back into a time point of the same clock, so the
                   // difference is a true duration: stored at 5 s and read at 8 s on the steady
                   // clock gives 3.0. A change of the wall clock does not move it.
                   return std::chrono::duration<double>(Steady::now() -
                                                        Steady::time_point(Steady::duration(at)))
                       .count();
                 });
  // With() makes a series it does not have yet, so calling it and dropping the result is enough to
  // have the series at 0.
  for (const char* o : kGiftOutcomes) f.gifts.With({o});
  for (const char* o : kSettlements) f.settlements.With({o});
  for (const char* o : {"sent", "failed"}) f.mails.With({o});
  for (const char* o : {"applied", "failed"}) f.reloads.With({o});
  return f;
}

Families& families() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so make() registers each family a single time.
  static Families* f = new Families(make());  // never destroyed, like the registry
  return *f;
}

}  // namespace

void RegisterService() {
  // Called for its side effect: the first call builds and registers the families, later ones do
  // nothing more.
  families();
  RegisterProcess();
}

void RegisterJobs(const std::vector<std::string>& jobs) {
  Families& f = families();
  for (const auto& job : jobs) {
    f.lastStart.With({job});
    f.lastSuccess.With({job});
    f.lastFailure.With({job});
    f.due.With({job});
    f.duration.With({job});
    // One series per pair of job and outcome: two jobs with the five outcomes give ten.
    for (const char* o : kRunOutcomes) f.runs.With({job, o});
    f.catchups.With({job});
  }
}

// The information is in the label; the value 1 carries none. A second call with another version
// would add a series beside the first.
void SetBuildInfo(const std::string& version) { families().build.With({version}).Set(1); }

void JobStarted(const std::string& job, double unixSeconds) {
  families().lastStart.With({job}).Set(unixSeconds);
}

// Each ended run counts once under its outcome and adds its length to the histogram, but an
// unfinished run moves neither timestamp. For example "done" after 2.5 s at time 1000 raises the
// done counter, observes 2.5 and sets the last success to 1000.
void JobEnded(const std::string& job, const char* outcome, double seconds, double unixSeconds) {
  Families& f = families();
  f.runs.With({job, outcome}).Inc();
  f.duration.With({job}).Observe(seconds);
  // Wrapping in string_view compares the text; comparing the two char pointers would depend on
  // where the literals are stored.
  if (std::string_view(outcome) == kRunDone) f.lastSuccess.With({job}).Set(unixSeconds);
  if (std::string_view(outcome) == kRunFailed) f.lastFailure.With({job}).Set(unixSeconds);
}

// SetMax keeps the larger value, so an older mark cannot undo what this process recorded itself: a
// gauge at 200 stays there for a mark of 150 and moves to 230 for a mark of 230.
void JobMarks(const std::string& job, double started, double succeeded, double failed) {
  Families& f = families();
  f.lastStart.With({job}).SetMax(started);
  f.lastSuccess.With({job}).SetMax(succeeded);
  f.lastFailure.With({job}).SetMax(failed);
}

// Uses Set rather than SetMax, so the value can also fall back to 0 when no firing was due.
void JobDue(const std::string& job, double unixSeconds) { families().due.With({job}).Set(unixSeconds); }

// Only the outcome counter moves. No run took place here, so start time and duration stay
// untouched.
void JobSkipped(const std::string& job, const char* outcome) {
  families().runs.With({job, outcome}).Inc();
}

void JobCaughtUp(const std::string& job) { families().catchups.With({job}).Inc(); }

void GiftStep(const char* outcome) { families().gifts.With({outcome}).Inc(); }

void GiftSettled(const char* outcome) { families().settlements.With({outcome}).Inc(); }

void GiftIntentsPending(int64_t n) { families().pendingIntents.Set(static_cast<double>(n)); }

void ReportMail(bool sent) { families().mails.With({sent ? "sent" : "failed"}).Inc(); }

void VadiCall(double seconds) { families().vadiCalls.Observe(seconds); }

void VadiReconnect() { families().vadiReconnects.Inc(); }

void ConfigLoaded() {
  // Makes sure the age gauge is registered even when this is the first metrics call of the
  // process.
  families();
  configLoadedAt.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void ConfigReload(bool applied) { families().reloads.With({applied ? "applied" : "failed"}).Inc(); }

void ConfigDecodeFailure() { families().decodeFailures.Inc(); }

void ConfigRefused(bool refused) { families().refused.Set(refused ? 1 : 0); }

void SchedulerTurn(double unixSeconds) { families().lastTurn.Set(unixSeconds); }

}  // namespace crontab::metrics
