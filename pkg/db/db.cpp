#include "pkg/db/db.h"

#include <utility>

#include "pkg/db/dsn.h"
#include "pkg/db/pool.h"
#include "utils/curl.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::db {
namespace {

// Connection settings of the most recent Init.
struct State {
  std::string dbHost;
  std::string dbUser;
  std::string dbPassword;
  Opt defaultOpt;
  std::string defaultDB;
};

Mutex init_mu;  // serialises Init; taken before state_mu and dbs_mu when both are held
Mutex state_mu;
State state GUARDED_BY(state_mu);

SharedMutex dbs_mu;
std::map<std::string, std::shared_ptr<Database>, std::less<>> dbs GUARDED_BY(dbs_mu);

State CopyState() {
  MutexLock lock(&state_mu);
  return state;
}

std::shared_ptr<Database> Lookup(std::string_view name) {
  ReaderMutexLock lock(&dbs_mu);
  auto it = dbs.find(name);
  return it == dbs.end() ? nullptr : it->second;
}

// Opens database `name` with the settings `st`, pings it and returns the
// engine, not yet filed.
Result<std::shared_ptr<Database>> openDB(const State& st, const std::string& name) {
  auto settings = ParseDSN(FormatDSN(st.dbUser, st.dbPassword, st.dbHost, name,
                                     st.defaultOpt.Params));
  if (!settings.ok()) return settings.error();
  auto pool = std::make_shared<Pool>(std::move(settings).value());
  if (st.defaultOpt.MaxIdle > 0) pool->SetMaxIdle(st.defaultOpt.MaxIdle);
  if (st.defaultOpt.MaxCons > 0) pool->SetMaxOpen(st.defaultOpt.MaxCons);
  auto engine = std::make_shared<Database>(name, std::move(pool));
  if (auto err = engine->Ping(); err) return err;
  return engine;
}

// Opens `name` and files it in place of any engine filed before.
Result<std::shared_ptr<Database>> connDB(const State& st, const std::string& name) {
  auto engine = openDB(st, name);
  if (!engine.ok()) return engine.error();
  std::shared_ptr<Database> old;
  {
    WriterMutexLock lock(&dbs_mu);
    auto& slot = dbs[name];
    old = std::exchange(slot, *engine);
  }
  return engine;  // `old` goes here; it closes once its last holder lets go
}

}  // namespace

Option TimeZone(std::string_view zone) {
  return [escaped = utils::QueryEscape(zone)](Opt& o) { o.Params["loc"] = escaped; };
}

Option WithMaxCons(int64_t n) {
  return [n](Opt& o) { o.MaxCons = n; };
}

Option WithMaxIdle(int64_t n) {
  return [n](Opt& o) { o.MaxIdle = n; };
}

Option WithDB(std::vector<std::string> names) {
  return [names = std::move(names)](Opt& o) { o.DB = names; };
}

Option WithParam(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Opt& o) { o.Params[key] = value; };
}

Option WithTimeouts(int64_t connect_s, int64_t read_s, int64_t write_s) {
  return [=](Opt& o) {
    for (auto [key, secs] : {std::pair<const char*, int64_t>{"timeout", connect_s},
                             {"readTimeout", read_s},
                             {"writeTimeout", write_s}}) {
      if (secs > 0) {
        o.Params[key] = std::to_string(secs) + "s";
      } else {
        o.Params.erase(key);
      }
    }
  };
}

Error Init(std::string host, std::string user, std::string password,
           const std::vector<Option>& options) {
  MutexLock init_lock(&init_mu);
  State st;
  {
    MutexLock lock(&state_mu);
    state.dbHost = std::move(host);
    state.dbUser = std::move(user);
    state.dbPassword = std::move(password);
    for (const auto& opt : options) {
      if (opt) opt(state.defaultOpt);
    }
    if (!state.defaultOpt.DB.empty()) state.defaultDB = state.defaultOpt.DB.front();
    st = state;
  }
  for (const auto& name : st.defaultOpt.DB) {
    auto engine = connDB(st, name);
    if (!engine.ok()) {
      Close();
      return Error("database " + name + " at " + st.dbHost + ": " + engine.error().text());
    }
  }
  return Error();
}

std::vector<std::shared_ptr<Database>> Engines() {
  std::vector<std::shared_ptr<Database>> out;
  ReaderMutexLock lock(&dbs_mu);
  for (const auto& [name, engine] : dbs) out.push_back(engine);
  return out;
}

Result<std::shared_ptr<Database>> Engine() {
  std::string name;
  {
    MutexLock lock(&state_mu);
    name = state.defaultDB;
  }
  return Engine(name);
}

Result<std::shared_ptr<Database>> Engine(std::string_view name) {
  if (name.empty()) return Error("have not select any database");
  if (auto engine = Lookup(name)) return engine;
  const std::string key(name);
  auto opened = openDB(CopyState(), key);
  if (!opened.ok()) return Error("not connected to the database named " + key);
  WriterMutexLock lock(&dbs_mu);
  auto& slot = dbs[key];
  // An Init or another lazy open may have filed this name meanwhile: theirs
  // stays, ours is dropped.
  if (!slot) slot = *opened;
  return slot;
}

void Close() {
  std::vector<std::shared_ptr<Database>> closing;
  {
    WriterMutexLock lock(&dbs_mu);
    for (auto& entry : dbs) closing.push_back(std::move(entry.second));
    dbs.clear();
  }
  for (auto& engine : closing) engine->Close();
}

std::string CurrentDSN(std::string_view name) {
  const State st = CopyState();
  return FormatDSN(st.dbUser, st.dbPassword, st.dbHost, name, st.defaultOpt.Params);
}

}  // namespace crontab::db
