/*
 * Maps error numbers to the codes callers branch on: connect errors pass their own test first and
 * fall back on the statement mapping, and both share ConnectionLost but draw different conclusions
 * from it.
 */
#include "pkg/db/server_error.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace crontab::db {

std::optional<unsigned> ServerErrorNumber(const Error& err) {
  if (const ServerError* e = err.Payload<ServerError>()) return e->number;
  return std::nullopt;
}

namespace {

bool ConnectionLost(unsigned number) {
  return number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST ||
         number == CR_SERVER_LOST_EXTENDED || number == ER_CONNECTION_KILLED;
}

}  // namespace

ErrorCode StatementErrorCode(unsigned number, bool read_limit_passed) {
  switch (number) {
    case ER_LOCK_DEADLOCK:
      return ErrorCode::kDeadlock;
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
      return ErrorCode::kAlreadyExists;
    case ER_BAD_DB_ERROR:
    case ER_NO_SUCH_TABLE:
      return ErrorCode::kNotFound;
    case ER_LOCK_WAIT_TIMEOUT:
      return ErrorCode::kTimeout;
    default:
      break;
  }
  // The flag counts only here: 2013 gives kTimeout with it and kMaybeSent without, while 1213 is
  // kDeadlock either way.
  if (ConnectionLost(number)) return read_limit_passed ? ErrorCode::kTimeout : ErrorCode::kMaybeSent;
  return ErrorCode::kUnknown;
}

ErrorCode ConnectErrorCode(unsigned number) {
  // Must precede the fallback, which would turn 2013 into kMaybeSent though no statement had left.
  if (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR ||
      number == CR_UNKNOWN_HOST || ConnectionLost(number)) {
    return ErrorCode::kNotSent;
  }
  // A refusal of the login itself (1045, 1049, ...) is the server's answer.
  return StatementErrorCode(number, false);
}

}  // namespace crontab::db
