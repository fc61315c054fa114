// The daily reset of the users' wish counters, table wish_user_log of the
// "log" database: one UPDATE of every row, values bound as parameters.
// A failed statement is logged ("err" and the error) and returned. When the
// registry cannot serve "log", its error is returned, not logged: no
// statement ran.
#pragma once

#include "utils/error.h"

namespace crontab::db {
class Registry;
}

namespace crontab::models {

// On the "log" database of `dbs`.
Error ClearUserWishData(db::Registry& dbs);

}  // namespace crontab::models
