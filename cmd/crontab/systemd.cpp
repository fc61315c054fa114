/*
 * Tells systemd when the service is ready or stopping and, if a watchdog is set, pings it from a
 * separate thread as long as the scheduler's loop keeps turning.
 */
#include "cmd/crontab/systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <utility>

#include "pkg/clock/clock.h"
#include "pkg/log/log.h"

namespace crontab::cmd {

Systemd::Systemd(std::function<std::chrono::steady_clock::time_point()> lastTurn)
    : lastTurn_(std::move(lastTurn)) {}

Systemd::~Systemd() {
  if (watchdog_.joinable()) {
    // The stop request has to come before the join, since the ping loop ends just on it.
    watchdog_.request_stop();
    watchdog_.join();
  }
}

void Systemd::Ready() {
  (void)sd_notify(0, "READY=1");
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0 || watchdog_.joinable()) return;
  // Half the watchdog's interval leaves room for a late ping: 30000000 microseconds give one every
  // 15 s.
  const auto every = std::chrono::microseconds(usec) / 2;
  log::Info("systemd watchdog: a ping every", std::chrono::duration<double>(every).count(), "s");
  watchdog_ = std::jthread([this, every](std::stop_token stop) {
    clock::SystemClock steady;  // pauses of steady time, whatever the process's clock
    do {
      if (std::chrono::steady_clock::now() - lastTurn_() < kStuckAfter) {
        (void)sd_notify(0, "WATCHDOG=1");
      } else {
        log::Error("systemd watchdog: the scheduler's loop has not turned for",
                   kStuckAfter.count(), "s; no ping");
      }
    } while (clock::Pause(steady, every, stop));
  });
}

void Systemd::Stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace crontab::cmd
