// The service's entry point: signal subscriptions, configuration start-up,
// the brand's schedule, and the wait for SIGTERM or SIGINT.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/card_gift.h"
#include "cmd/crontab/schedule.h"
#include "cmd/crontab/signals.h"
#include "cmd/crontab/startup.h"
#include "cmd/crontab/stop.h"
#include "configs/configs.h"
#include "configs/init.h"
#include "pkg/cron/scheduler.h"
#include "pkg/log/log.h"

namespace {

void printSignal(const char* format, int sig) {
  std::printf(format, crontab::cmd::SignalDescription(sig).c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace crontab;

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
  cmd::StartUp startUp(
      [&] {
        configs::Init();
        if (!graceProblem.empty()) log::Error("stop grace:", graceProblem);
        for (const char* brand : {"brivel", "zuno"}) {
          if (configs::GetConf().Brand.Tag == brand) {
            cmd::RegisterBrand(scheduler, brand, cmd::JobTable(), stdout);
          }
        }
      },
      [&] { scheduler.Start(); });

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

  // A card gift the VADI service may already have confirmed is committed
  // before the process ends: the gift jobs start no further user, and the
  // one in progress finishes its step, within the grace period.
  api::StopGifts();
  if (!api::WaitGiftsIdle(std::chrono::steady_clock::now() + grace)) {
    log::Error("stop: a card gift job still runs after the grace period of", grace.count(),
               "seconds; it ends with the process");
  }

  // Other job runs still in progress end with the process; skip static
  // destructors that detached job threads might still be using.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
