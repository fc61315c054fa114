// The operator's HTTP listener: /metrics (the process's registry in the
// Prometheus text format), /healthz and /readyz, served by cpp-httplib on a
// thread of its own.
//
// The service starts it after its configuration is loaded when the
// configuration has `metrics.addr` (host:port; only that address is bound).
// An address that cannot be used (malformed, not local, busy) is an error of
// Start: the service prints it and runs on without the listener. The address
// is read once: a reload that changes it is logged and applies at the next
// start.
//
//   /healthz  200 "ok" while the scheduler's loop turned within TurnLimit
//             (it turns at least every 10 s); else 503 with the reason.
//   /readyz   200 "ok" when every check of `notReady` passes; else 503 with
//             one line per thing not ready. No secret, no address, no
//             configuration value in either answer.
//
// A hostile client cannot hold the server: requests have read and write
// time-outs of a few seconds, bodies are refused past a small size, keep-alive
// is short, and a small fixed pool of threads serves them.
//
// Thread-safety: Start and the destructor from one thread; the checks are
// called on the server's threads, concurrently.
//
// Example:
//   ops::Checks checks{[&] { return scheduler.LastTurn(); },
//                      [] { return ops::ServiceNotReady(); }};
//   auto l = ops::Listener::Start("127.0.0.1:9469", checks);
//   if (!l.ok()) fprintf(stderr, "%s\n", l.error().text().c_str());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.h"

namespace httplib {
class Server;
}

namespace crontab::ops {

struct Checks {
  // The steady time of the scheduler loop's last turn (epoch: none yet).
  std::function<std::chrono::steady_clock::time_point()> lastTurn;
  // Lines naming what is not ready; empty when ready.
  std::function<std::vector<std::string>()> notReady;
  // How old the last turn may be for /healthz. Default: 60 s.
  std::chrono::steady_clock::duration turnLimit = std::chrono::seconds(60);
};

class Listener {
 public:
  // Binds `addr` ("host:port", "[v6]:port"; port 0 picks a free one) and
  // starts serving. An error naming the address when it cannot.
  static Result<std::unique_ptr<Listener>> Start(const std::string& addr, Checks checks);
  ~Listener();  // stops the server and joins its thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  Listener() = default;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The service's readiness: the configuration is loaded; every configured
// database (named by its section, such as "mysql_log") answers a ping within
// `pingLimit`; the VADI connection is up when VADI is configured. A ping runs
// on a thread of its own, at most one per database at a time (a later check
// waits for the ping in flight), so a frozen database neither holds the
// answer past the limit nor piles up pings.
std::vector<std::string> ServiceNotReady(
    std::chrono::steady_clock::duration pingLimit = std::chrono::seconds(2));

// Gauges read at scrape time: VADI calls in flight and the highest seen,
// database connections in use and open (summed over the databases: their
// names come from the configuration). Idempotent.
void RegisterServiceGauges();

}  // namespace crontab::ops
