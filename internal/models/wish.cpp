/*
 * Puts every user's wish counters, dates and receive marks back to their starting values in one
 * statement.
 */
#include "internal/models/wish.h"

#include <string>

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace crontab::models {

Error ClearUserWishData(db::Registry& dbs) {
  const db::Columns set = {
      {"login_date_count", int64_t{0}},
      {"recharge_date_count", int64_t{0}},
      {"receive_date", std::string("0000-00-00")},
      {"receive50_date", std::string("0000-00-00")},
      {"fish_receive_count", std::string()},
      {"fishbi_receive", std::string()},
  };
  auto engine = dbs.Engine("log");
  if (!engine.ok()) return engine.error();
  // The condition 1=1 matches every row.
  auto res = (*engine)->Update("wish_user_log", set, "1=1");
  if (!res.ok()) log::Error("err", res.error());
  // After a successful update this is the empty error, so one return serves both outcomes.
  return res.error();
}

}  // namespace crontab::models
