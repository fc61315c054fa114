#include "internal/models/fish_rank.h"

#include <optional>
#include <string>
#include <utility>

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace crontab::models {
namespace {

constexpr char kWhereDaily[] = "`status` = 2 and app_id = 925142839019 and updated_at >= ?";
constexpr char kWhereMonthly[] =
    "`status` = 2 and app_id = 925142839019 and updated_at >= ? and updated_at <= ?";

// A row's date-time in `zone`, the zone its engine reads date-times in.
ctime::Time toTime(const db::DateTime& dt, const ctime::Zone& zone) {
  if (dt.IsZero()) return ctime::Zero;
  const int64_t us = dt.instant.time_since_epoch().count();
  // The nanoseconds are normalised by FromUnix, negative ones too.
  return ctime::Time::FromUnix(us / 1000000, us % 1000000 * 1000, zone);
}

Result<std::vector<FishR>> ranking(db::Registry& dbs, const char* columns, const char* where,
                                   db::Args args) {
  std::vector<FishR> out;
  auto engine = dbs.Engine("h5sdk");
  if (!engine.ok()) return engine.error();
  db::Select sel;
  sel.Columns = columns;
  sel.Table = "t_diamond_bill";
  sel.Where = where;
  sel.GroupBy = "user_id";
  sel.OrderBy = "tot_fee desc";
  auto rows = (*engine)->Find(sel, std::move(args));
  if (!rows.ok()) {
    log::Error(rows.error());
    return rows.error();
  }
  out.reserve(rows->size());
  // Every row of one engine is read in the same zone: loaded for the first
  // row, again only if a row names another.
  std::optional<std::string> zoneName;
  ctime::Zone zone = ctime::Zone::Local();
  for (const db::Row& row : *rows) {
    auto user = row.Int("user_id");
    auto fee = row.Int("tot_fee");
    auto at = row.Time("updated_at");
    if (!user.ok() || !fee.ok() || !at.ok()) {
      // A row the report cannot show is left out, and said so.
      Error err = !user.ok() ? user.error() : !fee.ok() ? fee.error() : at.error();
      log::Error("ranking row skipped:", err);
      continue;
    }
    if (at->zone != zoneName) {
      zoneName = at->zone;
      auto loaded = ctime::Zone::Load(at->zone);
      zone = loaded.ok() ? *loaded : ctime::Zone::Local();
    }
    out.push_back(FishR{toTime(*at, zone), *user, *fee});
  }
  return out;
}

}  // namespace

Result<std::vector<FishR>> FishRanking(db::Registry& dbs, const ctime::Time& at) {
  std::string from = at.Format("%Y-%m") + "-01 00:00:00";
  return ranking(dbs, "sum(total_fee) / 10 as tot_fee ,user_id,max(updated_at) as updated_at",
                 kWhereDaily, {from});
}

Result<std::vector<FishR>> FishTRanking(db::Registry& dbs, const ctime::Time& at) {
  std::string from = ctime::PreviousMonth(at).Format("%Y-%m") + "-01 00:00:00";
  std::string to = ctime::LastDayOfPreviousMonth(at).Format("%Y-%m-%d") + " 23:59:59";
  return ranking(dbs, "sum(total_fee) / 100 as tot_fee ,user_id,max(updated_at) as updated_at",
                 kWhereMonthly, {from, to});
}

}  // namespace crontab::models
