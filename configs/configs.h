// The process's one configuration record and the accessors every job reads
// it through.
//
// The record is an immutable snapshot (std::shared_ptr<const EntityServer>)
// guarded by `rwLock`: each accessor takes the lock shared, copies what it
// reads and releases it, so a caller sees either the old or the new record,
// never a mixture. `SetConf` (start-up and reload) puts a whole new record in
// place under the exclusive lock. No accessor calls out of this package while
// it holds the lock. Thread-safe throughout.
//
// Until a record is loaded (and for the whole life of a process started
// without agollo.json) the accessors return the empty state: empty texts,
// zeros, false, optional sections absent, mail port 465.
//
// Example:
//   if (configs::GetConf().Brand.Tag == "brivel") { ... }
//   if (auto db = configs::GetLogMysql()) { use(db->Addr); }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs/entity.h"

namespace crontab::configs {

EntityServer GetConf();
EntityLog GetLog();
std::optional<EntityMysql> GetExtDB();
std::optional<EntityMysql> GetLogMysql();
std::optional<EntityMysql> GetH5sdkMysql();
std::optional<Redis> GetRedis5();
EntityVAdi GetVAdi();
int64_t GetFishSendMoney();
int64_t GetFishYesSendMoney();
int64_t GetLimitGiveCard();
bool GetWishConfig();
EntityMail GetMail();
std::vector<std::string> GetFishRankMailTo();
std::vector<std::string> GetAlertMailTo();
std::optional<EntityMetrics> GetMetrics();

// The current snapshot itself, for a reader that needs several values from
// one and the same record without copying them.
std::shared_ptr<const EntityServer> Snapshot();

// Puts `conf` in place as the current record in one step.
void SetConf(EntityServer conf);

// True once SetConf has put a record in place.
bool Loaded();

}  // namespace crontab::configs
