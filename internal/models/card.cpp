/*
 * Finds the users who paid enough in the previous month by summing their paid rows in that month's
 * pay table. Both public queries build their statement around the table name and hand it, with a
 * separate text for the log, to one helper that runs it and converts the rows.
 */
#include "internal/models/card.h"

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace crontab::models {
namespace {

// The statement runs as written; the text logged on failure is the one the
// operators know, with its extra blank before GROUP BY.
Result<std::vector<PayCount>> payUsers(db::Registry& dbs, const std::string& sql,
                                       const std::string& logged) {
  auto engine = dbs.Engine("log");
  if (!engine.ok()) return engine.error();
  auto rows = (*engine)->Query(sql);
  if (!rows.ok()) {
    log::Error(logged + " err: " + rows.error().text());
    return rows.error();
  }
  std::vector<PayCount> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    const db::Value* user = row.Find("userid");
    auto id = row.Int("userid");
    auto yot = row.Int("yot");
    // The NULL test looks at the raw value, so a row without a user is dropped whatever Int makes
    // of it.
    if (user == nullptr || std::holds_alternative<std::monostate>(*user) || !id.ok() || !yot.ok()) {
      Error err = !yot.ok() ? yot.error() : !id.ok() ? id.error() : Error("userid is NULL");
      log::Error("pay row skipped:", err);
      continue;
    }
    out.push_back(PayCount{*id, 0, 0, *yot});
  }
  return out;
}

}  // namespace

std::string PayTableName(const ctime::Time& now) {
  return "pay_" + ctime::PreviousMonth(now).Format("%y%m");
}

Result<std::vector<PayCount>> AutoGetPayUser(db::Registry& dbs, const ctime::Time& at) {
  const std::string table = PayTableName(at);
  // The inner select flags each user's sum, the outer one keeps flag 1: a sum of 2500 qualifies,
  // 2499 does not.
  const std::string head =
      "select t.userid,t.yot  from (SELECT IF (sum(data_value) >= 2500,1,0) as tot,"
      "sum(data_value) as yot,userid FROM " +
      table + " where `status`=2 and dataid=258 ";
  return payUsers(dbs, head + "GROUP BY userid ) t where t.tot =1",
                  head + " GROUP BY userid ) t where t.tot =1");
}

Result<std::vector<PayCount>> AutoGetNaloPayUser(db::Registry& dbs, const ctime::Time& at) {
  const std::string table = PayTableName(at);
  // The threshold is compared before yot is truncated: money summing to 209999 gives 2099.99 and
  // fails, 210050 gives 2100.5, passes and yields Yot 2100.
  const std::string tail =
      "sum(money) / 100 as yot,userid FROM " + table + " where `status`=2 and dataid=258 ";
  return payUsers(dbs, "select t.userid,t.yot  from (SELECT IF (sum(money) / 100  >= 2100,1,0) as tot," +
                      tail + "GROUP BY userid ) t where t.tot =1",
                  "select t.userid,t.yot  from (SELECT IF (sum(money) / 100 >= 2100,1,0) as tot," +
                      tail + " GROUP BY userid ) t where t.tot =1");
}

}  // namespace crontab::models
