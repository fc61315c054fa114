// The composition root: what the service is made of and how it is wired.
//
// Start (called once, on the start-up thread, before the scheduler exists):
//   - without agollo.json in the working directory it does nothing: the record
//     keeps its empty state, no logger, no databases, no Redis;
//   - otherwise it prints "启动 agollo", starts the configuration-service
//     client and decodes the record ("failed to init apollo: <err>"), sets up
//     logging, opens the databases of mysql_ext, mysql_log and mysql_h5sdk in
//     that order (a failure is logged and returned: "database <db> at
//     <addr>: <err>"), Redis, and, when vadi.addr is set, the VADI client:
//     the default instance with the section's address, port, application id
//     and key (a failure returns the connection error), then the start-up
//     facade VAdiCli and the line "vadi init:<facade>".
//   Start returns the error; the caller prints it on standard error and ends
//   the process with status 2. Nothing here ends the process.
//
// Each database connection has the time limits of its section
// (connect_timeout, read_timeout, write_timeout in seconds; absent or 0: 5,
// 30, 30). A database that does not answer therefore fails start-up or a
// reload within them instead of hanging it.
//
// OnChange, the reload handler, runs for every change event the client
// delivers (on its listener thread, one at a time): the failure line when
// the new record did not decode, one change block per changed key with
// secrets masked, then logging, the databases and Redis set up again from
// the current record. A database that cannot be opened is logged, its text
// goes to standard error, and the handler asks for the process's stop with
// status 2 (`onFatal`): the stop travels the same path as SIGTERM, so a gift
// in progress finishes its step and the claims are given back first. The
// brand's job table and the VADI settings keep their start-up state.
//
// JobContext hands a run what it uses: the process's default wiring
// (api::DefaultContext) with the run's stop token.
//
// Thread-safety: Start runs once before anything else of the service;
// OnChange runs on the configuration client's listener thread; the rest may
// be called from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "agollo/change.h"
#include "api/context.h"
#include "configs/entity.h"
#include "pkg/redis/redis.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::gsdk {
class VADI;
}

namespace crontab::cmd {

// The client settings of section redis5: address host:port, password pwd,
// database number db, the time limits at their defaults.
redis::Options RedisOptionsFrom(const configs::Redis& section);

// Opens a client from the section in place of the process's RDB, pings it
// and logs the outcome ("redis-init:..." or "失败:..."); never fails.
void initRedis(const configs::Redis& section);

// Opens the configured databases from the current record, in order. Returns
// the first failure (the sections after it are not opened).
Error OpenDatabases();

class Service {
 public:
  // `onFatal` is told the exit status when a reload leaves the service
  // unable to go on; `out` is where the reload's printout goes.
  explicit Service(std::function<void(int status)> onFatal, std::FILE* out = stdout);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // See above. An error means the process must end with status 2. Without
  // `vadi` the VADI client is not made (the operator's gift commands).
  Error Start(bool vadi = true);

  // The reload handler (see above).
  void OnChange(const agollo::ChangeEvent& event, Error decodeErr);

  // The facade Start made on the VADI client, or null when none was made. It
  // keeps the start-up settings for the life of the process; a facade is for
  // one task at a time.
  gsdk::VADI* VAdiCli() const;

  // What a run of a job is handed.
  api::Context JobContext(std::stop_token stop) const;

 private:
  Error connectVadi();
  // What every configuration applies: the logger at the configured level (a
  // failure is reported by `reportLogError`), the databases, Redis.
  Error apply(const std::function<void(const std::string&)>& reportLogError);

  const std::function<void(int)> onFatal_;
  std::FILE* const out_;
  std::shared_ptr<gsdk::VADI> vadiCli_;  // written once, by Start

  // The operator listener's address of the start-up record: written by
  // Start, read by OnChange on the configuration listener thread.
  mutable Mutex mu_;
  std::optional<std::string> startMetricsAddr_ GUARDED_BY(mu_);
};

}  // namespace crontab::cmd
