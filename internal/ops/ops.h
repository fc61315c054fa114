// The operator's HTTP listener: /metrics (the process's registry in the
// Prometheus text format), /healthz and /readyz, served by libmicrohttpd's
// event loops on threads of their own.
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
//   GET and HEAD only; any other path or method is 404, a body over 4 KiB
//   (or of unannounced length) 413.
//
// A hostile client cannot hold the server (Limits): the connections open at
// once are bounded in total and per client address (beyond them a connection
// is closed at once, or waits in the kernel's queue while the total is
// reached); each connection has a fixed memory pool for its request line,
// headers and buffers, given back when it closes; a request whose headers do
// not fit the pool, or that has more header lines than the limit, is answered
// 431; a connection that moves no byte for the idle time is closed, and one
// whose request is not answered within the request deadline (counted from
// the connection's start or its previous answer) is cut. Slow clients hold
// only their own connection: the event loops serve every other request
// meanwhile. A /readyz check occupies its loop while it waits for a ping (at
// most its limit, 2 s); the other loops go on.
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
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace crontab::ops {

struct Checks {
  // The steady time of the scheduler loop's last turn (epoch: none yet).
  std::function<std::chrono::steady_clock::time_point()> lastTurn;
  // Lines naming what is not ready; empty when ready.
  std::function<std::vector<std::string>()> notReady;
  // How old the last turn may be for /healthz. Default: 60 s.
  std::chrono::steady_clock::duration turnLimit = std::chrono::seconds(60);
};

// What one client, or all of them, may take of the listener. The defaults
// are the service's.
struct Limits {
  unsigned connections = 128;                            // open at once, in total
  unsigned connectionsPerAddress = 16;                   // open at once from one client address
  std::size_t connectionMemory = std::size_t{16} << 10;  // request line, headers, buffers
  unsigned headerLines = 64;                             // header lines of one request
  std::chrono::seconds idle{5};  // a connection that moves no byte this long is closed
  // A request not answered this long after its connection's start (or the
  // previous answer on it) is cut.
  std::chrono::milliseconds request{10000};
  unsigned threads = 4;  // event loops
};

class Listener {
 public:
  // Binds `addr` ("host:port", "[v6]:port"; port 0 picks a free one) and
  // starts serving; returns once it serves. An error naming the address when
  // it cannot.
  static Result<std::unique_ptr<Listener>> Start(const std::string& addr, Checks checks,
                                                 Limits limits = {});
  ~Listener();  // closes every connection and joins the threads
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  struct Impl;
  Listener() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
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
