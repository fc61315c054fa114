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
//   When what the configuration service served cannot be set up so (a
//   database, the VADI connection), the backup file's configuration (the
//   last one put in use) is set up instead, when there is one and it differs:
//   the service then starts on it and reports the served one as refused, as
//   a reload does (below). Only a configuration that was set up in full is
//   written to the backup file.
//   Start returns the error (the served configuration's, when the backup
//   fails too); the caller prints it on standard error and ends the process
//   with status 2. Nothing here ends the process.
//
// Each database connection has the time limits of its section
// (connect_timeout, read_timeout, write_timeout in seconds; absent or 0: 5,
// 30, 30). A database that does not answer therefore fails start-up or a
// reload within them instead of hanging it.
//
// OnChange, the reload handler, runs for every change event the client
// delivers (on its listener thread, one at a time): the failure line when
// the new record did not decode, one change block per changed key with
// secrets masked, then the new record is put in use. Before anything of the
// running service is touched, the new record is tried on the side: each
// database it names is opened and pinged on a registry of its own, and a
// VADI address that differs from the running one is dialled. A record that
// passes becomes the current record and logging, the databases and Redis
// are set up again from it. A record that does not decode or does not pass
// is refused and the service runs on with the last good one:
//   - the error at error level in the log and its text on standard error;
//   - the reload counted as failed;
//   - /readyz answers 503 naming the refused configuration (namespace and
//     release key) until a configuration is applied (Refused());
//   - an alert mail to alert_mail_to, sent on a thread of its own with the
//     mail settings of the configuration in use.
// A refused configuration is never written to the backup file (the client
// writes only what OnChange accepted), so a restart does not start from it. The
// databases opened by the trial are the ones put in use (db::Registry::Adopt),
// so nothing can fail after it. A reload never ends the process: one wrong
// value published must not take every instance down. The brand's job table and
// the VADI client keep their start-up state; a changed VADI address is only
// dialled, it applies at the next start.
//
// On a decoding failure the handler sets logging, the databases and Redis
// up again from the record in use, as on every change event.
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
#include "utils/thread_group.h"
#include "utils/thread_annotations.h"

namespace crontab::gsdk {
class VADI;
}
namespace crontab::db {
class Registry;
}

namespace crontab::cmd {

// The client settings of section redis5: address host:port, password pwd,
// database number db, the time limits at their defaults.
redis::Options RedisOptionsFrom(const configs::Redis& section);

// Opens a client from the section in place of the process's RDB, pings it
// and logs the outcome ("redis-init:..." or "失败:..."); never fails.
void initRedis(const configs::Redis& section);

// Opens the database of one section on `registry` with the service's
// options (limits, parameters, zone, time limits of the section); nothing
// when the section is absent or has no address.
Error OpenDatabase(const std::optional<configs::EntityMysql>& section, db::Registry& registry);

// Opens the databases of `conf`'s sections mysql_ext, mysql_log and
// mysql_h5sdk, in that order, on `registry`. Returns the first failure (the
// sections after it are not opened); `section`, when given, is set to the
// name of the section that failed.
Error OpenDatabases(const configs::EntityServer& conf, db::Registry& registry,
                    std::string* section = nullptr);
// The same, from the current record, on the process's registry.
Error OpenDatabases();

class Service {
 public:
  // `out` is where the reload's printout goes.
  explicit Service(std::FILE* out = stdout);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // See above. An error means the process must end with status 2. Without
  // `vadi` the VADI client is not made (the operator's gift commands).
  Error Start(bool vadi = true);

  // The reload handler (see above): `fresh` is the decoded record, null
  // when decoding failed with `decodeErr`. Returns why the configuration
  // was refused, or no error when it was put in use.
  Error OnChange(const agollo::ChangeEvent& event, configs::EntityServer* fresh, Error decodeErr);

  // The line /readyz shows while the last configuration published was
  // refused; empty while the one in use is the last published.
  std::string Refused() const;

  // The facade Start made on the VADI client, or null when none was made. It
  // keeps the start-up settings for the life of the process; a facade is for
  // one task at a time.
  gsdk::VADI* VAdiCli() const;

  // What a run of a job is handed.
  api::Context JobContext(std::stop_token stop) const;

 private:
  Error connectVadi();
  // Puts `fresh` in use after trying it on the side (see above); `what`
  // names what failed, without addresses or values.
  Error putInUse(configs::EntityServer& fresh, std::string* what);
  void reportLogError(const std::string& text);
  // Reports a refused configuration (see above) with `line` for /readyz;
  // `logged`: the error is in the log already.
  void refuse(const Error& why, const std::string& line, bool logged);
  void sendRefusalAlert(const Error& why, const std::string& what);
  // What every configuration applies: the logger at the configured level (a
  // failure is reported by `reportLogError`), the databases (opened from the
  // record, or those `opened` holds already), Redis.
  Error apply(const std::function<void(const std::string&)>& reportLogError,
              db::Registry* opened = nullptr);

  std::FILE* const out_;
  std::shared_ptr<gsdk::VADI> vadiCli_;  // written once, by Start

  // The operator listener's address of the start-up record: written by
  // Start, read by OnChange on the configuration listener thread.
  mutable Mutex mu_;
  std::optional<std::string> startMetricsAddr_ GUARDED_BY(mu_);
  std::string refused_ GUARDED_BY(mu_);
  ThreadGroup alerts_;  // alert mails about refused configurations
};

}  // namespace crontab::cmd
