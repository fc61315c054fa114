// What systemd is told about the service (sd_notify), when it runs under a
// unit of Type=notify; outside systemd (no NOTIFY_SOCKET) every call does
// nothing.
//
//   READY=1      once the configuration is loaded and the scheduler runs;
//   WATCHDOG=1   every half of the unit's WatchdogSec while the scheduler's
//                loop turns (it turns at least every 10 s): a loop stuck for
//                more than 30 s stops the pings, and systemd restarts the
//                service;
//   STOPPING=1   when the stop begins.
//
// Thread-safety: Ready and Stopping may be called from any thread; the
// watchdog runs on a thread of its own, stopped by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace crontab::cmd {

class Systemd {
 public:
  // `lastTurn` reads the steady time of the scheduler loop's last turn.
  explicit Systemd(std::function<std::chrono::steady_clock::time_point()> lastTurn);
  ~Systemd();
  Systemd(const Systemd&) = delete;
  Systemd& operator=(const Systemd&) = delete;

  // READY=1, and the watchdog's pings start (when the unit asks for them).
  void Ready();
  // STOPPING=1; the pings go on while the stop waits for the firings.
  void Stopping();

  // How long a turn of the loop may be ago for the watchdog to ping.
  static constexpr std::chrono::seconds kStuckAfter{30};

 private:
  std::function<std::chrono::steady_clock::time_point()> lastTurn_;
  std::jthread watchdog_;
};

}  // namespace crontab::cmd
