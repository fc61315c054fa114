// The service's entry point: the command line, the signals, start-up through
// the composition root (service.h), the brand's schedule, and the one stop
// path (stop.h) that every way out of the process takes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/alert.h"
#include "cmd/crontab/check.h"
#include "cmd/crontab/cli.h"
#include "cmd/crontab/gifts.h"
#include "cmd/crontab/once.h"
#include "cmd/crontab/schedule.h"
#include "cmd/crontab/service.h"
#include "cmd/crontab/signals.h"
#include "cmd/crontab/startup.h"
#include "cmd/crontab/stop.h"
#include "cmd/crontab/systemd.h"
#include "configs/configs.h"
#include "internal/ops/ops.h"
#include "internal/runs/claim.h"
#include "pkg/clock/clock.h"
#include "pkg/cron/scheduler.h"
#include "pkg/ctime/ctime.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"
#include "pkg/redis/redis.h"

namespace {

using namespace crontab;

void printSignal(const char* format, int sig) {
  std::printf(format, cmd::SignalDescription(sig).c_str());
  std::fflush(stdout);
}

// The one way the process ends once a thread besides main may run: no static
// destructor runs while other threads (the configuration client's, a firing
// that outlived the grace period) may still use what it would destroy.
[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::fflush(stderr);
  _exit(status);
}

// How this process runs firings: the claims setting (off for a run by hand
// with --force), the catch-up windows (a bad setting is logged and the
// defaults apply), Redis and the ledger file in the working directory, and
// the failure alert, mailed with the settings current when it is sent.
cmd::Runs runSettings(const cmd::Service& service, const std::string& brand, bool force,
                      std::unique_ptr<runs::Runner>& runner) {
  runs::Env env;
  env.brand = brand;
  env.claims = runs::ClaimsEnabled() && !force;
  env.lease = runs::ClaimLease();
  env.onFailure = [&service, brand](const runs::Failure& f) {
    (void)api::SendAlert(service.JobContext({}), brand, f.job, ctime::Time::FromSys(f.firing),
                         f.err);
  };
  runner = std::make_unique<runs::Runner>(std::move(env));

  cmd::Runs runs;
  runs.runner = runner.get();
  auto windows = runs::Windows(std::getenv("CRONTAB_CATCHUP"));
  if (!windows.ok()) {
    log::Error("CRONTAB_CATCHUP:", windows.error(), "(the default windows apply)");
    windows = runs::Windows(nullptr);
  }
  runs.windows = *windows;
  runs.context = [&service](std::stop_token stop) { return service.JobContext(std::move(stop)); };
  return runs;
}

// The operator listener, when the configuration has `metrics.addr`. An
// address that cannot be used is reported and the service runs on without
// it: the jobs matter more than their metrics.
std::unique_ptr<ops::Listener> startListener(const cron::Scheduler& scheduler,
                                             const cmd::Service& service,
                                             const std::string& brand) {
  metrics::RegisterService();
  metrics::SetBuildInfo(cmd::kVersion);
  std::vector<std::string> jobs;
  for (const auto& row : cmd::JobTable()) {
    if (row.brand == brand) jobs.push_back(row.job);
  }
  metrics::RegisterJobs(jobs);
  ops::RegisterServiceGauges();
  auto section = configs::GetMetrics();
  if (!section || section->Addr.empty()) return nullptr;
  ops::Checks checks;
  checks.lastTurn = [&scheduler] { return scheduler.LastTurn(); };
  checks.notReady = [&service] {
    std::vector<std::string> lines = ops::ServiceNotReady();
    if (std::string refused = service.Refused(); !refused.empty()) lines.push_back(refused);
    return lines;
  };
  auto listener = ops::Listener::Start(section->Addr, std::move(checks));
  if (!listener.ok()) {
    std::fprintf(stderr, "crontab: %s; the service runs without it\n",
                 listener.error().text().c_str());
    std::fflush(stderr);
    log::Error(listener.error(), "; the service runs without it");
    return nullptr;
  }
  log::Info("metrics listener on port", (*listener)->Port());
  return std::move(*listener);
}

std::chrono::seconds stopGrace(std::string* problem) {
  return cmd::StopGrace(std::getenv("CRONTAB_STOP_GRACE_SECONDS"), problem);
}

// A start-up failure: its text on standard error, then the stop with status 2.
bool failStartUp(cmd::Stopper& stopper, const Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.text().c_str());
  std::fflush(stderr);
  stopper.Ask({cmd::Stopper::Cause::kFatal, 2, 0});
  return false;
}

// The tail of every stop once the service is up: the firings are asked to
// stop and waited for within the grace period, the claims of those still
// running are given back, and the process ends.
[[noreturn]] void stopFirings(runs::Runner* runner, std::chrono::seconds grace, int status) {
  if (runner != nullptr && !runner->Stop(std::chrono::steady_clock::now() + grace)) {
    log::Error("stop: firings still run after the grace period of", grace.count(),
               "seconds; they end with the process");
  }
  exitProcess(status);
}

// `crontab run ...`, `crontab jobs` and `crontab gifts ...`: see
// cmd/crontab/once.h and gifts.h. Signals are taken over as in the service;
// SIGTERM, SIGINT, SIGHUP (the terminal went away) and SIGQUIT stop the run
// the way the service stops, with status 1.
[[noreturn]] void once(const cmd::Command& command) {
  const bool gifts =
      command.kind == cmd::Command::kGiftsPending || command.kind == cmd::Command::kGiftsSettle;
  std::FILE* answer = stdout;
  if (gifts || command.kind == cmd::Command::kJobs) {
    // The answer keeps standard output; whatever the start-up writes there
    // (log lines, banners) goes to standard error.
    answer = cmd::KeepStandardOutputForAnswer();
  }
  auto& hub = cmd::SignalHub::Block();
  cmd::Stopper stopper;
  hub.SubscribeFunc({SIGTERM, SIGINT, SIGHUP, SIGQUIT}, [&stopper](int sig) {
    if (stopper.Ask({cmd::Stopper::Cause::kSignal, 1, sig})) {
      std::fprintf(stderr, "crontab: %s: stopping; a card gift in progress finishes its step\n",
                   cmd::SignalDescription(sig).c_str());
      std::fflush(stderr);
    }
  });
  hub.Listen();
  std::string graceProblem;
  const auto grace = stopGrace(&graceProblem);

  cmd::Service service;
  std::unique_ptr<runs::Runner> runner;
  cmd::Runs runs;
  std::string brand;
  cmd::StartUp startUp(
      [&] {
        if (Error err = service.Start(/*vadi=*/!gifts)) return failStartUp(stopper, err);
        if (!graceProblem.empty()) log::Error("stop grace:", graceProblem);
        brand = configs::GetConf().Brand.Tag;
        runs = runSettings(service, brand, command.force, runner);
        return true;
      },
      [&] {
        const auto now = clock::Now();
        if (gifts) {
          stopper.Ask({cmd::Stopper::Cause::kDone,
                       cmd::GiftsCommand(command, service.JobContext({}), answer, stderr), 0});
        } else if (command.kind == cmd::Command::kRun) {
          cmd::RunByHand(command, brand, cmd::JobTable(), runs, now, stderr, [&stopper](int st) {
            stopper.Ask({cmd::Stopper::Cause::kDone, st, 0});
          });
        } else {
          stopper.Ask({cmd::Stopper::Cause::kDone,
                       cmd::ListJobs(brand, cmd::JobTable(), runs, now, answer), 0});
        }
      });
  const cmd::Stopper::Request why = stopper.Wait();
  if (!startUp.Stop()) exitProcess(why.status);
  stopFirings(runner.get(), grace, why.status);
}

}  // namespace

int main(int argc, char** argv) {
  auto command = cmd::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.ok()) {
    std::fprintf(stderr, "crontab: %s\n%s", command.error().text().c_str(), cmd::Usage().c_str());
    return 2;
  }
  switch (command->kind) {
    case cmd::Command::kHelp:
      std::fputs(cmd::Usage().c_str(), stdout);
      return 0;
    case cmd::Command::kVersion:
      std::printf("%s\n", cmd::kVersion);
      return 0;
    case cmd::Command::kCheck:
      return cmd::CheckCommand(command->document);
    case cmd::Command::kRun:
    case cmd::Command::kJobs:
    case cmd::Command::kGiftsPending:
    case cmd::Command::kGiftsSettle:
      once(*command);
    case cmd::Command::kServe:
      break;
  }

  // Every catchable signal is taken over before any thread starts; the stop
  // subscription exists from the start too, and start-up runs on a thread of
  // its own, so a SIGTERM that arrives while the service is still starting
  // (even while start-up waits on a database that does not answer) stops it
  // at once.
  auto& hub = cmd::SignalHub::Block();
  auto first = hub.SubscribeAll();
  cmd::Stopper stopper;
  hub.SubscribeFunc({SIGTERM, SIGINT}, [&stopper](int sig) {
    stopper.Ask({cmd::Stopper::Cause::kSignal, 0, sig});
  });
  hub.Listen();
  // The watcher ends after the first signal. Every signal is offered to it
  // before the stop subscription, so once a stop signal has arrived the
  // watcher has its line written or about to be: main joins it before the
  // stop line, and the two lines always come in that order.
  std::thread watcher(
      [first] { printSignal("receive signal:%s, server start ...", first->Receive()); });

  std::string graceProblem;
  const auto grace = stopGrace(&graceProblem);

  // Runs the scheduler's callbacks on its loop thread: each only hands its
  // firing to the runner, which runs it on a thread of its own.
  cron::Scheduler scheduler([](std::function<void()> fn) { fn(); });
  // Never destroyed before the exit: its watchdog pings while the stop waits.
  cmd::Systemd systemd([&scheduler] { return scheduler.LastTurn(); });
  cmd::Service service;
  std::unique_ptr<runs::Runner> runner;  // made by start-up
  cmd::Runs runs;
  // Set by start-up; never destroyed (the process leaves with _exit).
  std::unique_ptr<ops::Listener> listener;
  cmd::StartUp startUp(
      [&] {
        if (Error err = service.Start()) return failStartUp(stopper, err);
        if (!graceProblem.empty()) log::Error("stop grace:", graceProblem);
        const std::string brand = configs::GetConf().Brand.Tag;
        runs = runSettings(service, brand, false, runner);
        listener = startListener(scheduler, service, brand);
        for (const char* b : {"brivel", "zuno"}) {
          if (configs::GetConf().Brand.Tag == b) {
            cmd::RegisterBrand(scheduler, b, cmd::JobTable(), stdout, runs);
          }
        }
        return true;
      },
      [&] {
        // One reading of the clock: the scheduler takes the firings after
        // it, the catch-up those missed up to it while the service was down.
        const auto now = clock::Now();
        scheduler.Start(now);
        cmd::CatchUp(runner->env().brand, cmd::JobTable(), runs, now);
        // The job gauges follow the ledger, so they survive restarts and
        // show runs by hand and other instances' runs.
        if (listener) {
          runner->TrackJobGauges(cmd::BrandJobs(runner->env().brand, cmd::JobTable(), runs));
        }
        systemd.Ready();
      });

  const cmd::Stopper::Request why = stopper.Wait();
  systemd.Stopping();
  if (why.cause == cmd::Stopper::Cause::kSignal) {
    watcher.join();
    printSignal("receive signal:%s, server stopping ...", why.signal);
  }
  if (!startUp.Stop()) {
    // Start-up had not finished (or failed), so no job has run. It may be
    // blocked on a peer; the process exit ends it.
    exitProcess(why.status);
  }
  scheduler.Stop();
  stopFirings(runner.get(), grace, why.status);
}
