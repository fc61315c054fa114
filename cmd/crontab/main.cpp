// The service's entry point: signal subscriptions, configuration start-up,
// the brand's schedule, and the wait for SIGTERM or SIGINT.
#include <pthread.h>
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
#include "api/card_gift.h"
#include "cmd/crontab/cli.h"
#include "cmd/crontab/once.h"
#include "cmd/crontab/schedule.h"
#include "cmd/crontab/signals.h"
#include "cmd/crontab/startup.h"
#include "cmd/crontab/stop.h"
#include "configs/configs.h"
#include "configs/init.h"
#include "configs/redis.h"
#include "internal/ops/ops.h"
#include "internal/runs/claim.h"
#include "pkg/cron/scheduler.h"
#include "pkg/ctime/ctime.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"

namespace {

void printSignal(const char* format, int sig) {
  std::printf(format, crontab::cmd::SignalDescription(sig).c_str());
  std::fflush(stdout);
}

// How this process runs firings: the claims setting, the catch-up windows
// (a bad setting is logged and the defaults apply), Redis and the ledger
// file in the working directory, and the failure alert.
crontab::cmd::Runs runSettings(const std::string& brand) {
  using namespace crontab;
  cmd::Runs runs;
  runs.env.brand = brand;
  runs.env.claims = runs::ClaimsEnabled();
  auto windows = runs::Windows(std::getenv("CRONTAB_CATCHUP"));
  if (!windows.ok()) {
    log::Error("CRONTAB_CATCHUP:", windows.error(), "(the default windows apply)");
    windows = runs::Windows(nullptr);
  }
  runs.windows = *windows;
  // A failed run mails the alert addresses, once per job and firing.
  runs.env.onFailure = [brand](const runs::Failure& f) {
    (void)api::SendAlert(brand, f.job, ctime::Time::FromSys(f.firing), f.err);
  };
  return runs;
}

// Ends the process with `status` once the card gifts are safe: a gift the
// VADI service may already have confirmed is committed first. The gift jobs
// start no further user, and the step in progress finishes within the grace
// period. Other job runs end with the process; static destructors, which
// detached job threads might still be using, are skipped.
[[noreturn]] void exitAfterGifts(std::chrono::seconds grace, int status) {
  using namespace crontab;
  api::StopGifts();
  if (!api::WaitGiftsIdle(std::chrono::steady_clock::now() + grace)) {
    log::Error("stop: a card gift job still runs after the grace period of", grace.count(),
               "seconds; it ends with the process");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// A stop signal during `crontab run`: a card gift the VADI service may already
// have confirmed is committed before the process ends, as in the service. The
// gift job starts no further user, the step in progress finishes within the
// grace period, and the run ends with status 1 (it did not complete). Other
// jobs end with the process at once.
void stopRunOnSignal() {
  using namespace crontab;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Before any thread exists, so that every thread inherits the mask and only
  // the waiter below takes the signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::string graceProblem;
  const auto grace = cmd::StopGrace(std::getenv("CRONTAB_STOP_GRACE_SECONDS"), &graceProblem);
  std::thread([stopSignals, grace, graceProblem] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0) return;
    std::fprintf(stderr, "crontab: %s: stopping; a card gift in progress finishes its step\n",
                 cmd::SignalDescription(sig).c_str());
    std::fflush(stderr);
    if (!graceProblem.empty()) log::Error("stop grace:", graceProblem);
    exitAfterGifts(grace, 1);
  }).detach();
}

// The operator listener, when the configuration has `metrics.addr`. An
// address that cannot be used is reported and the service runs on without
// it: the jobs matter more than their metrics.
std::unique_ptr<crontab::ops::Listener> startListener(const crontab::cron::Scheduler& scheduler,
                                                      const std::string& brand) {
  using namespace crontab;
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
  checks.notReady = [] { return ops::ServiceNotReady(); };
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

// `crontab run ...` and `crontab jobs`: see cmd/crontab/once.h.
[[noreturn]] void once(const crontab::cmd::Command& command) {
  using namespace crontab;
  stopRunOnSignal();
  configs::Init();
  const std::string brand = configs::GetConf().Brand.Tag;
  const cmd::Runs runs = runSettings(brand);
  const auto now = ctime::Now().ToSys();
  const int status = command.kind == cmd::Command::kRun
                         ? cmd::RunByHand(command, brand, cmd::JobTable(), runs, now, stderr)
                         : cmd::ListJobs(brand, cmd::JobTable(), runs, now, stdout);
  // The configuration client's threads end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace crontab;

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
    case cmd::Command::kRun:
    case cmd::Command::kJobs:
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
  auto stop = hub.Subscribe({SIGTERM, SIGINT});
  hub.Listen();
  // The watcher ends after the first signal. Every signal is offered to it
  // before the stop subscription, so once a stop signal has arrived the
  // watcher has its line written or about to be: main joins it before the
  // stop line, and the two lines always come in that order.
  std::thread watcher(
      [first] { printSignal("receive signal:%s, server start ...", first->Receive()); });

  std::string graceProblem;
  const auto grace = cmd::StopGrace(std::getenv("CRONTAB_STOP_GRACE_SECONDS"), &graceProblem);

  cron::Scheduler scheduler;  // its loop starts with Start
  cmd::Runs runs;             // written by start-up before the scheduler starts
  // Set by start-up; never destroyed (the process leaves with _exit).
  std::unique_ptr<ops::Listener> listener;
  cmd::StartUp startUp(
      [&] {
        configs::Init();
        if (!graceProblem.empty()) log::Error("stop grace:", graceProblem);
        runs = runSettings(configs::GetConf().Brand.Tag);
        listener = startListener(scheduler, runs.env.brand);
        for (const char* brand : {"brivel", "zuno"}) {
          if (configs::GetConf().Brand.Tag == brand) {
            cmd::RegisterBrand(scheduler, brand, cmd::JobTable(), stdout, runs);
          }
        }
      },
      [&] {
        // One reading of the clock: the scheduler takes the firings after
        // it, the catch-up those missed up to it while the service was down.
        const auto now = ctime::Now().ToSys();
        scheduler.Start(now);
        cmd::CatchUp(runs.env.brand, cmd::JobTable(), runs, now);
      });

  int sig = stop->Receive();
  watcher.join();
  printSignal("receive signal:%s, server stopping ...", sig);
  if (!startUp.Stop()) {
    // Start-up had not finished, so no job has run. It may be blocked on a
    // peer; the process exit ends it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  scheduler.Stop();
  exitAfterGifts(grace, 0);
}
