#include "internal/models/fish_rank.h"

#include <string>
#include <utility>

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace crontab::models {
namespace {

constexpr char kWhereDaily[] = "`status` = 2 and app_id = 925142839019 and updated_at >= ?";
constexpr char kWhereMonthly[] =
    "`status` = 2 and app_id = 925142839019 and updated_at >= ? and updated_at <= ?";

ctime::Time toTime(const db::DateTime& dt) {
  if (dt.IsZero()) return ctime::Zero;
  auto us = dt.instant.time_since_epoch().count();
  int64_t sec = us / 1000000, rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    sec--;
  }
  auto zone = ctime::Zone::Load(dt.zone);
  return ctime::Time::FromUnix(sec, rest * 1000, zone.ok() ? *zone : ctime::Zone::Local());
}

std::pair<std::vector<FishR>, Error> ranking(const char* columns, const char* where,
                                             db::Args args) {
  std::vector<FishR> out;
  auto engine = db::Engine("h5sdk");
  db::Select sel;
  sel.Columns = columns;
  sel.Table = "t_diamond_bill";
  sel.Where = where;
  sel.GroupBy = "user_id";
  sel.OrderBy = "tot_fee desc";
  auto rows = engine->Find(sel, std::move(args));
  if (!rows.ok()) {
    log::Error(rows.error());
    return {std::move(out), rows.error()};
  }
  out.reserve(rows->size());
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
    out.push_back(FishR{toTime(*at), *user, *fee});
  }
  return {std::move(out), Error()};
}

}  // namespace

std::pair<std::vector<FishR>, Error> FishRanking() {
  std::string from = ctime::Now().Format("%Y-%m") + "-01 00:00:00";
  return ranking("sum(total_fee) / 10 as tot_fee ,user_id,updated_at", kWhereDaily, {from});
}

std::pair<std::vector<FishR>, Error> FishTRanking() {
  std::string from = ctime::PreviousMonth().Format("%Y-%m") + "-01 00:00:00";
  std::string to = ctime::LastDayOfPreviousMonth().Format("%Y-%m-%d") + " 23:59:59";
  return ranking("sum(total_fee) / 100 as tot_fee ,user_id,updated_at", kWhereMonthly, {from, to});
}

}  // namespace crontab::models
