/*
 * Turns option closures into a settings record, and opens, files and hands out MySQL engines built
 * from it. Init merges host, login and options into the shared state, then works from a snapshot
 * of it, opening the listed names one after another; Engine looks a name up first and opens it
 * from such a snapshot when it is absent. Both go through openDB, which does its connecting before
 * the map lock is taken, so lookups of other names go on meanwhile. The free functions at the end
 * forward to the process-wide registry.
 */
#include "pkg/db/db.h"

#include <utility>

#include "pkg/db/dsn.h"
#include "pkg/db/pool.h"
#include "utils/curl.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::db {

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
  // Copied, not moved, out of the closure, so one Option can be applied more than once. The list
  // replaces the earlier one instead of adding to it.
  return [names = std::move(names)](Opt& o) { o.DB = names; };
}

Option WithParam(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Opt& o) { o.Params[key] = value; };
}

Option WithTimeouts(int64_t connect_s, int64_t read_s, int64_t write_s) {
  return [=](Opt& o) {
    // WithTimeouts(3, 0, 10) sets timeout to "3s" and writeTimeout to "10s", and erases
    // readTimeout.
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

Result<std::shared_ptr<Database>> Registry::openDB(const State& st, const std::string& name) {
  auto settings =
      ParseDSN(FormatDSN(st.dbUser, st.dbPassword, st.dbHost, name, st.defaultOpt.Params));
  if (!settings.ok()) return settings.error();
  auto pool = std::make_shared<Pool>(std::move(settings).value());
  if (st.defaultOpt.MaxIdle > 0) pool->SetMaxIdle(st.defaultOpt.MaxIdle);
  if (st.defaultOpt.MaxCons > 0) pool->SetMaxOpen(st.defaultOpt.MaxCons);
  auto engine = std::make_shared<Database>(name, std::move(pool));
  if (auto err = engine->Ping(); err) return err;
  return engine;
}

Registry::State Registry::copyState() {
  MutexLock lock(&state_mu_);
  return state_;
}

std::shared_ptr<Database> Registry::lookup(std::string_view name) {
  ReaderMutexLock lock(&dbs_mu_);
  auto it = dbs_.find(name);
  // The pointer is copied while the lock is held, so the engine outlives its removal from the map
  // by another thread.
  return it == dbs_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Database>> Registry::connDB(const State& st, const std::string& name) {
  auto engine = openDB(st, name);
  if (!engine.ok()) return engine.error();
  // Declared outside the locked block: if this is the last reference, the engine is destroyed
  // after dbs_mu_ is released.
  std::shared_ptr<Database> old;
  {
    WriterMutexLock lock(&dbs_mu_);
    auto& slot = dbs_[name];
    old = std::exchange(slot, *engine);
  }
  return engine;  // `old` goes here; it closes once its last holder lets go
}

Error Registry::Init(std::string host, std::string user, std::string password,
                     const std::vector<Option>& options) {
  MutexLock init_lock(&init_mu_);
  State st;
  {
    MutexLock lock(&state_mu_);
    state_.dbHost = std::move(host);
    state_.dbUser = std::move(user);
    state_.dbPassword = std::move(password);
    for (const auto& opt : options) {
      // An empty std::function is skipped, since calling one throws std::bad_function_call.
      if (opt) opt(state_.defaultOpt);
    }
    // The record outlives the call: an Init without WithDB opens the earlier list again, now with
    // the new host and login.
    if (!state_.defaultOpt.DB.empty()) state_.defaultDB = state_.defaultOpt.DB.front();
    st = state_;
  }
  for (const auto& name : st.defaultOpt.DB) {
    auto engine = connDB(st, name);
    if (!engine.ok()) {
      // The engines are forgotten, not closed: a transaction in flight on
      // one of them (a gift between its call and its commit) still commits,
      // and each pool closes when its last holder lets go.
      {
        WriterMutexLock lock(&dbs_mu_);
        // Engines opened lazily go too. The new settings stay in state_, so a later Engine(name)
        // tries to open with them.
        dbs_.clear();
      }
      return Error::Wrap(engine.error(), "database " + name + " at " + st.dbHost + ": ");
    }
  }
  return Error();
}

void Registry::Adopt(Registry& opened) {
  // Adopting itself would lock the same mutexes twice.
  if (&opened == this) return;
  State st;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> engines;
  {
    // The locks of `opened` are released before this registry's are taken, so two registries
    // adopting from each other cannot deadlock.
    MutexLock init_lock(&opened.init_mu_);
    {
      MutexLock lock(&opened.state_mu_);
      st = opened.state_;
    }
    WriterMutexLock lock(&opened.dbs_mu_);
    engines.swap(opened.dbs_);
  }
  if (engines.empty()) return;
  // Held to the end, so no Init can run between the change of settings and the change of engines.
  MutexLock init_lock(&init_mu_);
  {
    MutexLock lock(&state_mu_);
    state_ = std::move(st);
  }
  WriterMutexLock lock(&dbs_mu_);
  // A replaced engine closes when its last holder lets go.
  for (auto& [name, engine] : engines) dbs_[name] = std::move(engine);
}

std::vector<std::shared_ptr<Database>> Registry::Engines() {
  std::vector<std::shared_ptr<Database>> out;
  ReaderMutexLock lock(&dbs_mu_);
  for (const auto& [name, engine] : dbs_) out.push_back(engine);
  return out;
}

Result<std::shared_ptr<Database>> Registry::Engine() {
  std::string name;
  {
    MutexLock lock(&state_mu_);
    // Copied out because Engine(name) may take state_mu_ again through copyState.
    name = state_.defaultDB;
  }
  return Engine(name);
}

Result<std::shared_ptr<Database>> Registry::Engine(std::string_view name) {
  if (name.empty()) return Error("have not select any database");
  if (auto engine = lookup(name)) return engine;
  const std::string key(name);
  // No lock is held here, so two threads may open the same name at once; the check of the slot
  // below settles which engine is kept.
  auto opened = openDB(copyState(), key);
  if (!opened.ok()) {
    const Error& why = opened.error();
    return Error::WithCause(why.code(), "not connected to the database named " + key, why);
  }
  WriterMutexLock lock(&dbs_mu_);
  auto& slot = dbs_[key];
  // An Init or another lazy open may have filed this name meanwhile: theirs
  // stays, ours is dropped.
  if (!slot) slot = *opened;
  return slot;
}

void Registry::Close() {
  std::vector<std::shared_ptr<Database>> closing;
  {
    WriterMutexLock lock(&dbs_mu_);
    for (auto& entry : dbs_) closing.push_back(std::move(entry.second));
    dbs_.clear();
  }
  // Closed after the lock is released, from a private list. Unlike dropping a reference, this also
  // reaches engines that callers still hold. The settings remain, so a later Engine(name) opens
  // afresh.
  for (auto& engine : closing) engine->Close();
}

std::string Registry::CurrentDSN(std::string_view name) {
  const State st = copyState();
  return FormatDSN(st.dbUser, st.dbPassword, st.dbHost, name, st.defaultOpt.Params);
}

Registry& DefaultRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

Error Init(std::string host, std::string user, std::string password,
           const std::vector<Option>& options) {
  return DefaultRegistry().Init(std::move(host), std::move(user), std::move(password), options);
}

Result<std::shared_ptr<Database>> Engine() { return DefaultRegistry().Engine(); }

Result<std::shared_ptr<Database>> Engine(std::string_view name) {
  return DefaultRegistry().Engine(name);
}

std::vector<std::shared_ptr<Database>> Engines() { return DefaultRegistry().Engines(); }

void Close() { DefaultRegistry().Close(); }

std::string CurrentDSN(std::string_view name) { return DefaultRegistry().CurrentDSN(name); }

}  // namespace crontab::db
