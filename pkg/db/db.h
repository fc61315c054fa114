// The registry of MySQL databases: one engine (engine.h) per database name,
// each with its own connection pool. The process has one (DefaultRegistry,
// behind the free functions Init, Engine, ...); tests may make their own.
//
// The configuration's start-up and every reload call Init once per configured
// server with the database names to open; the jobs take engines with Engine,
// which opens a database on first use, with the server, login and options of
// the most recent Init, when nobody opened it before.
//
// Data source name of one database (dsn.h):
//   user:password@tcp(host)/name?key=value&...
// With the service's options: parseTime=True&loc=Asia%2FShanghai, so that
// date-time columns are read as Asia/Shanghai time.
//
// Time limits: every connection has them (dsn.h: 5 s to connect, 30 s for
// each answer and each write, unless WithTimeouts sets others), so a server
// that stops answering (frozen, a lock wait, a black-holed link) makes the
// call fail within a bounded time instead of hanging. A failure after the
// connect or the read limit says so.
//
// Thread-safety: every function may be called from any thread. A registry's
// lock order: init_mu_, then state_mu_ or dbs_mu_ (never both). The connection
// settings that Init writes and a lazy open in Engine reads are guarded by one
// lock, so a lazy open uses the settings of one Init, never a mixture; a lazy
// open never replaces an engine that an Init (or another lazy open) filed
// meanwhile. Init calls are serialised: a second Init waits for the first,
// whose connection attempts are bounded by the time limits; no lock of the
// registry is held while a statement runs, so a job stuck on a database holds
// up no Init. An engine replaced by a later Init stays usable by whoever holds
// it and is closed when its last holder lets go; closing it waits for nobody.
//
// Example:
//   auto err = db::Init(addr, user, password,
//                       {db::WithMaxCons(10), db::WithMaxIdle(2), db::WithDB({"log"}),
//                        db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
//   auto log = db::Engine("log");   // an error when it cannot
//   if (!log.ok()) return log.error();
//
//   db::Registry own;                // a test's registry, beside the process's
//   if (Error err = own.Init(addr, user, password, {db::WithDB({"log"})})) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/engine.h"
#include "pkg/db/server_error.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::db {

// The option record every Init applies its options to.
struct Opt {
  std::vector<std::string> DB;  // database names to open
  // Most idle connections per pool; 0 or less leaves the pool's default (2).
  int64_t MaxIdle = 0;
  // Most open connections per pool; 0 or less leaves the pool's default (no
  // limit).
  int64_t MaxCons = 0;
  // Parameters appended to the data source name.
  std::map<std::string, std::string> Params;
};

using Option = std::function<void(Opt&)>;

// Sets the parameter "loc" to `zone` escaped as a URL query component
// ("Asia/Shanghai" becomes Asia%2FShanghai).
Option TimeZone(std::string_view zone);
Option WithMaxCons(int64_t n);
Option WithMaxIdle(int64_t n);
Option WithDB(std::vector<std::string> names);
// Sets one data source parameter, written as it is.
Option WithParam(std::string key, std::string value);
// Sets the time limits of every connection, in whole seconds: connecting,
// each wait for an answer, each write (the parameters timeout, readTimeout
// and writeTimeout, dsn.h). A value of 0 or less removes its parameter, so
// that the default applies (5 s, 30 s, 30 s) and not what an earlier Init
// set.
Option WithTimeouts(int64_t connect_s, int64_t read_s, int64_t write_s);

// A registry of named engines with the connection settings of its most
// recent Init. The service keeps one for the process (DefaultRegistry, which
// the free functions below use); a test, or a job under test, may build its
// own against a real server without touching the process's.
class Registry {
 public:
  Registry() = default;
  // Drops the registry's hold on its engines; each closes when its last
  // holder lets go.
  ~Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores host, user and password as the current server and login, applies
  // the options in order to the option record (what they do not set keeps
  // the value an earlier Init left; parameters accumulate), makes the first
  // name of DB the default database when DB is not empty, then opens every
  // name of DB in order: build the data source name, open the pool, apply
  // the limits, ping. At the first failure every engine is removed from the
  // registry (a holder keeps its engine, whose pool closes when the last
  // holder lets go, so work in flight ends as it would) and the error is
  // returned, prefixed with
  // "database <name> at <host>: " (its code and cause are the failure's,
  // server_error.h); the names after it are not opened.
  Error Init(std::string host, std::string user, std::string password,
             const std::vector<Option>& options = {}) EXCLUDES(init_mu_, state_mu_, dbs_mu_);

  // The engine of the default database (the first name of the most recent
  // Init whose DB list was not empty); the error "have not select any
  // database" when there is none.
  Result<std::shared_ptr<Database>> Engine() EXCLUDES(state_mu_, dbs_mu_);
  // The engine of `name`: the one filed, or a new one opened with the
  // current settings and filed. The error "have not select any database"
  // when name is empty and "not connected to the database named <name>"
  // when it cannot be opened (the text does not repeat why; the error keeps
  // the failure as its cause, with its code and server error number).
  Result<std::shared_ptr<Database>> Engine(std::string_view name) EXCLUDES(state_mu_, dbs_mu_);

  // The engines filed now (for pool statistics and health checks).
  std::vector<std::shared_ptr<Database>> Engines() EXCLUDES(dbs_mu_);

  // Closes the pool of every filed engine and empties the registry.
  void Close() EXCLUDES(dbs_mu_);

  // Takes over what `opened` holds, as if its Init calls had been made here:
  // its connection settings and its engines, which replace the engines of
  // the same names (the others stay). `opened` is left empty; one that
  // holds no engine changes nothing. So a configuration's databases can be
  // opened on a registry of their own and put in use only when all opened,
  // without opening them twice.
  void Adopt(Registry& opened) EXCLUDES(init_mu_, state_mu_, dbs_mu_);

  // The data source name the registry builds for `name` from its current
  // state. It holds the password: for tests, never for logs.
  std::string CurrentDSN(std::string_view name) EXCLUDES(state_mu_);

 private:
  // Connection settings of the most recent Init.
  struct State {
    std::string dbHost;
    std::string dbUser;
    std::string dbPassword;
    Opt defaultOpt;
    std::string defaultDB;
  };

  // Opens database `name` with the settings `st`, pings it and returns the
  // engine, not yet filed.
  static Result<std::shared_ptr<Database>> openDB(const State& st, const std::string& name);
  State copyState() EXCLUDES(state_mu_);
  std::shared_ptr<Database> lookup(std::string_view name) EXCLUDES(dbs_mu_);
  // Opens `name` with `st` and files it in place of any engine filed before.
  Result<std::shared_ptr<Database>> connDB(const State& st, const std::string& name)
      EXCLUDES(dbs_mu_);

  Mutex init_mu_;  // serialises Init; taken before state_mu_ and dbs_mu_
  Mutex state_mu_;
  State state_ GUARDED_BY(state_mu_);
  SharedMutex dbs_mu_;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> dbs_ GUARDED_BY(dbs_mu_);
};

// The process's registry, used by the functions below. Never destroyed:
// job threads may use it until the process ends.
Registry& DefaultRegistry();

// DefaultRegistry().Init(...), Engine(...), Engines(), Close(), CurrentDSN(...).
Error Init(std::string host, std::string user, std::string password,
           const std::vector<Option>& options = {});
Result<std::shared_ptr<Database>> Engine();
Result<std::shared_ptr<Database>> Engine(std::string_view name);
std::vector<std::shared_ptr<Database>> Engines();
void Close();
std::string CurrentDSN(std::string_view name);

}  // namespace crontab::db
