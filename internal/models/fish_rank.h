// The payment ranking queries of the fishing game, on the "h5sdk" database's
// table t_diamond_bill (paid bills: status 2, the game's app id).
//
// Both return the users ordered by amount, highest first. The amount is the
// sum of total_fee divided by 10 (daily) or 100 (monthly); the division
// yields a decimal, which is truncated toward zero into the integer TotFee
// (a user who paid 12.9 units counts as 12: a threshold is never passed on a
// fraction). UpdatedAt is the user's latest updated_at in the window (a
// server with ONLY_FULL_GROUP_BY refuses a column outside the grouping).
//
// A failed statement is logged at error level here and returned. The engine
// is taken from the registry `dbs` at every call; when the registry cannot serve
// "h5sdk", its error is returned, not logged: no statement ran.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/ctime/ctime.h"
#include "utils/error.h"

namespace crontab::db {
class Registry;
}

namespace crontab::models {

struct FishR {
  ctime::Time UpdatedAt;  // updated_at of one bill of the user
  int64_t UserID = 0;     // user_id
  int64_t TotFee = 0;     // tot_fee, in the query's unit
};

// The month of `at` so far: bills updated from its 1st, 00:00:00 on.
Result<std::vector<FishR>> FishRanking(db::Registry& dbs, const ctime::Time& at);

// The month before `at`'s: from its 1st, 00:00:00 to its last day, 23:59:59.
Result<std::vector<FishR>> FishTRanking(db::Registry& dbs, const ctime::Time& at);

}  // namespace crontab::models
