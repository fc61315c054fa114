// The card gift queries: the users whose payments of the previous month reach
// a threshold, read from that month's pay table pay_YYMM of the "log"
// database (rows with status 2 for data id 258, the card).
//
// The table name comes from the firing's time alone, never from outside
// input; the statements are fixed texts with no values to bind.
//
// The engine of "log" comes from the registry `dbs` at every call.
// A failed statement is logged at error level here (the statement text, then
// " err: " and the error) and returned. When the registry cannot serve "log",
// its error is returned, not logged: no statement ran. An empty month is no
// error: it gives no rows. A row whose user id is NULL cannot receive a gift:
// it is logged and left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/ctime/ctime.h"
#include "utils/error.h"

namespace crontab::db {
class Registry;
}

namespace crontab::models {

// One qualifying user. The queries fill Userid and Yot (the month's sum, an
// integer truncated toward zero); Tot and Mot stay 0.
struct PayCount {
  int64_t Userid = 0;
  int64_t Tot = 0;
  int64_t Mot = 0;
  int64_t Yot = 0;
  bool operator==(const PayCount&) const = default;
};

// "pay_" and the two-digit year and month of the month before `now`
// (a run on 1 February 2024 reads pay_2401).
std::string PayTableName(const ctime::Time& now);

// Users whose summed data_value (cards bought) in the month before `at`'s is
// at least 2500.
Result<std::vector<PayCount>> AutoGetPayUser(db::Registry& dbs, const ctime::Time& at);

// Users whose summed money divided by 100 in the month before `at`'s is at
// least 2100; Yot is that quotient, truncated toward zero.
Result<std::vector<PayCount>> AutoGetNaloPayUser(db::Registry& dbs, const ctime::Time& at);

}  // namespace crontab::models
