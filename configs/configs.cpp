/*
 * Keeps the current configuration in one function-local state and hands out copies of it. The
 * value accessors go through read, which runs a small lambda on the record under the shared lock,
 * while SetConf swaps in a complete replacement under the exclusive lock. Two accessor calls in a
 * row may therefore see different records; values that must agree should come from one GetConf or
 * Snapshot.
 */
#include "configs/configs.h"

#include <atomic>
#include <utility>

#include "pkg/metrics/service.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::configs {
namespace {

struct State {
  std::atomic<bool> loaded{false};
  SharedMutex rwLock;
  // Starts as an empty record, not null, so read can dereference it before the first SetConf.
  std::shared_ptr<const EntityServer> conf GUARDED_BY(rwLock) =
      std::make_shared<const EntityServer>();
};

State& state() {
  static State s;
  return s;
}

// Copies one member out of the current record under the shared lock.
template <typename F>
auto read(F&& f) {
  State& s = state();
  ReaderMutexLock lock(&s.rwLock);
  // The plain auto return type yields a value, so the copy is made before the lock is released.
  return f(*s.conf);
}

}  // namespace

std::shared_ptr<const EntityServer> Snapshot() {
  State& s = state();
  ReaderMutexLock lock(&s.rwLock);
  // Shared ownership keeps this record alive for the caller after SetConf replaces it.
  return s.conf;
}

void SetConf(EntityServer conf) {
  // Allocated before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const EntityServer>(std::move(conf));
  State& s = state();
  WriterMutexLock lock(&s.rwLock);
  s.conf.swap(next);
  // The old record is released after the lock, outside the critical section.
  lock.Unlock();
  // Set after the swap, so whoever reads true finds a stored record.
  s.loaded.store(true);
  metrics::ConfigLoaded();
}

bool Loaded() { return state().loaded.load(); }

std::optional<EntityMetrics> GetMetrics() {
  return read([](const EntityServer& c) { return c.Metrics; });
}

EntityServer GetConf() {
  return read([](const EntityServer& c) { return c; });
}
EntityLog GetLog() {
  return read([](const EntityServer& c) { return c.Log; });
}
std::optional<EntityMysql> GetExtDB() {
  return read([](const EntityServer& c) { return c.MysqlExt; });
}
std::optional<EntityMysql> GetLogMysql() {
  return read([](const EntityServer& c) { return c.MySQLLog; });
}
std::optional<EntityMysql> GetH5sdkMysql() {
  return read([](const EntityServer& c) { return c.MySQLH5sdk; });
}
std::optional<Redis> GetRedis5() {
  return read([](const EntityServer& c) { return c.Redis5; });
}
EntityVAdi GetVAdi() {
  return read([](const EntityServer& c) { return c.VAdi; });
}
int64_t GetFishSendMoney() {
  return read([](const EntityServer& c) { return c.FishSendMoney; });
}
int64_t GetFishYesSendMoney() {
  return read([](const EntityServer& c) { return c.FishYesSendMoney; });
}
int64_t GetLimitGiveCard() {
  return read([](const EntityServer& c) { return c.LimitGiveCard; });
}
bool GetWishConfig() {
  return read([](const EntityServer& c) { return c.WishConfig; });
}
EntityMail GetMail() {
  return read([](const EntityServer& c) { return c.Mail; });
}
std::vector<std::string> GetFishRankMailTo() {
  return read([](const EntityServer& c) { return c.FishRankMailTo; });
}
std::vector<std::string> GetAlertMailTo() {
  return read([](const EntityServer& c) { return c.AlertMailTo; });
}

}  // namespace crontab::configs
