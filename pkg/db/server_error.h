// The kind of a database failure, for callers that branch on it.
//
// Every error made from a MySQL/MariaDB error number - one the server sent
// (1062, 1213, ...) or one the client library raised (2002, 2013, ...) -
// carries that number as a ServerError payload, and a code (utils/error.h)
// where callers decide on it:
//
//   1213 deadlock                        kDeadlock: the server rolled the
//                                        whole transaction back
//   1062, 1586 duplicate key             kAlreadyExists
//   1049 unknown database, 1146 unknown table
//                                        kNotFound
//   1205 lock wait time-out              kTimeout: the statement was rolled
//                                        back, the transaction is still open
//   a connection lost under a statement (2013, 2006, 2055, 1927)
//                                        kTimeout when it was the read limit
//                                        that ran out, else kMaybeSent: the
//                                        server may have applied it (a COMMIT
//                                        too)
//   a connection that could not be made (2002, 2003, 2005, or lost while
//   logging in)                          kNotSent: no statement left
//   anything else                        kUnknown
//
// Texts are not changed by any of this ("Error 1213 (40001): Deadlock found
// ..."): decide on the code or the number, never on the text. Errors wrapped
// on the way up (the registry's) keep theirs as their cause, so the number
// is found through them.
//
// Example:
//   auto res = tx->Exec(sql, args);
//   if (!res.ok() && res.error().code() == ErrorCode::kDeadlock) ... run the transaction again ...
//   if (db::ServerErrorNumber(res.error()) == 1205u) ...
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"

namespace crontab::db {

// The error number of a failure and its SQL state ("HY000" when the client
// library or the call did not give one).
struct ServerError {
  unsigned number = 0;
  std::string sqlstate;
};

// The number of the first ServerError along err's chain; none for an error
// that did not come from the server or the client library (or for success).
std::optional<unsigned> ServerErrorNumber(const Error& err);

// The code of an error numbered `number` raised while a statement ran (or a
// COMMIT, ROLLBACK, BEGIN or ping); `read_limit_passed` when the connection
// was lost because the read time limit ran out.
ErrorCode StatementErrorCode(unsigned number, bool read_limit_passed);
// The code of an error numbered `number` raised while a connection was made.
ErrorCode ConnectErrorCode(unsigned number);

}  // namespace crontab::db
