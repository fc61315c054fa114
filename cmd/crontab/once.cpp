/*
 * Checks a hand-requested firing step by step, then hands it to the shared runner with a callback
 * that turns the outcome into one line and an exit status. Refusals call `done` directly, before
 * anything is started. The job's own error reaches the callback through a shared Error, because
 * the runner reports just an outcome. Listing builds its jobs the same way but starts nothing.
 */
#include "cmd/crontab/once.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "pkg/ctime/ctime.h"

namespace crontab::cmd {
namespace {

// How far back a run by hand looks for a job's latest firing: more than the
// longest gap of any schedule in the table (a month).
constexpr std::chrono::minutes kLookBack = std::chrono::hours(24 * 62);

std::string shown(runs::TimePoint t) { return ctime::Time::FromSys(t).Format("%Y-%m-%d %H:%M"); }

std::string names(const std::vector<runs::Job>& jobs) {
  std::string out;
  for (const auto& j : jobs) out += (out.empty() ? "" : ", ") + j.name;
  return out.empty() ? "none" : out;
}

}  // namespace

void RunByHand(const Command& command, const std::string& brand, const std::vector<JobRow>& table,
               const Runs& runs, runs::TimePoint now, std::FILE* err,
               std::function<void(int status)> done) {
  const std::vector<runs::Job> jobs = BrandJobs(brand, table, runs);
  // Points into `jobs`, so it is good only until this function returns; should two jobs share the
  // name, the last one wins.
  const runs::Job* job = nullptr;
  for (const auto& j : jobs) {
    if (j.name == command.job) job = &j;
  }
  if (job == nullptr) {
    std::fprintf(err, "crontab: brand \"%s\" has no job \"%s\" (its jobs: %s)\n",
                 brand.substr(0, 40).c_str(), command.job.substr(0, 40).c_str(),
                 names(jobs).c_str());
    return done(2);
  }
  auto schedule = cron::Parse(job->expr);
  if (!schedule.ok()) return done(2);
  runs::TimePoint firing;
  if (command.at) {
    if (!runs::IsFiring(*schedule, *command.at)) {
      std::fprintf(err, "crontab: %s is no firing of %s (%s)\n", shown(*command.at).c_str(),
                   job->name.c_str(), job->expr.c_str());
      return done(2);
    }
    // A firing at exactly `now` passes, since only a strictly later one is refused.
    if (*command.at > now) {
      std::fprintf(err, "crontab: %s of %s is still to come\n", shown(*command.at).c_str(),
                   job->name.c_str());
      return done(2);
    }
    firing = *command.at;
  } else {
    auto latest = runs::LatestFiring(*schedule, now, kLookBack);
    if (!latest) {
      std::fprintf(err, "crontab: %s has not fired yet\n", job->name.c_str());
      return done(2);
    }
    firing = *latest;
  }

  const std::string what = job->name + " firing " + shown(firing);
  // The run's own error, for the one line that says why it failed.
  auto failure = std::make_shared<Error>();
  runs::Job watched = *job;
  // The wrapper keeps its own copy of the original run and stores that run's error before
  // returning it unchanged, so the runner judges the run as usual and the callback can still read
  // the text.
  watched.run = [run = job->run, failure](std::stop_token stop, runs::TimePoint at) {
    Error e = run(stop, at);
    *failure = e;
    return e;
  };
  // Captured by value because the run may end after this function has returned. `err` is a bare
  // pointer, so the caller must keep the stream open until `done` has been called.
  runs.runner->Start(watched, firing, [what, err, done, failure](runs::Outcome outcome) {
    switch (outcome) {
      case runs::Outcome::kDone:
        std::fprintf(err, "%s: done\n", what.c_str());
        return done(0);
      case runs::Outcome::kElsewhere:
        std::fprintf(err, "%s: claimed by another run, not run here (--force runs it anyway)\n",
                     what.c_str());
        return done(1);
      default: {
        // One plain line: the error's first line, at most 300 bytes.
        std::string why = failure->text();
        // A newline at index 26 keeps 26 bytes; without a newline find gives npos and the minimum
        // is 300.
        why = why.substr(0, std::min(why.find('\n'), size_t{300}));
        if (why.empty()) why = "see the log";
        std::fprintf(err, "%s: failed: %s\n", what.c_str(), why.c_str());
        return done(1);
      }
    }
  });
}

int ListJobs(const std::string& brand, const std::vector<JobRow>& table, const Runs& runs,
             runs::TimePoint now, std::FILE* out) {
  const std::vector<runs::Job> jobs = BrandJobs(brand, table, runs);
  if (jobs.empty()) std::fprintf(out, "brand \"%s\" has no jobs\n", brand.substr(0, 40).c_str());
  for (const auto& j : jobs) {
    auto s = cron::Parse(j.expr);
    // Both an expression that does not parse and a schedule with no further firing end up as
    // nullopt, printed as "never".
    const std::optional<runs::TimePoint> next = s.ok() ? s->Next(now) : std::nullopt;
    std::fprintf(out, "%-18s %-14s next %s  catch-up %lldm\n", j.name.c_str(), j.expr.c_str(),
                 next ? shown(*next).c_str() : "never",
                 static_cast<long long>(j.window.count()));
  }
  std::fflush(out);
  return 0;
}

std::FILE* KeepStandardOutputForAnswer() {
  // Duplicated before descriptor 1 is redirected; in the reverse order the original output would
  // already be lost.
  const int fd = ::dup(STDOUT_FILENO);
  std::FILE* own = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (own == nullptr) {
    if (fd >= 0) ::close(fd);
    return stdout;
  }
  // A failed dup2 leaves descriptor 1 as it was, so stdout can still carry the answer; fclose also
  // closes the duplicate.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(own);
    return stdout;
  }
  return own;
}

}  // namespace crontab::cmd
