// One MySQL connection: opened through SOCI's MySQL backend, statements run as
// server-side prepared statements on the session's connection, so that every
// argument travels as a bound parameter and '?' is the placeholder.
//
// The connection keeps its prepared statements by their text, up to
// kStatementCacheSize (when full, all are closed and it begins anew): a
// statement run again costs one round trip instead of two (prepare, execute;
// the close is sent without an answer). Kept are statements that return no
// rows (INSERT, UPDATE, DELETE, ...) and queries (statements that announce
// their result set when prepared: SELECT, SHOW); not a procedure's CALL. A
// kept statement that fails is closed. The client library cannot follow a
// kept query whose table's columns changed: it refuses the result
// (CR_NEW_STMT_METADATA), and the query is prepared afresh and run once more,
// which a query allows. They live and die with the connection: a new
// connection prepares afresh.
//
// Internal to pkg/db. Not thread-safe: the pool hands a connection to one user
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/db/dsn.h"
#include "pkg/db/value.h"
#include "utils/error.h"

namespace soci {
class session;
}  // namespace soci
struct st_mysql;
struct st_mysql_stmt;
namespace date {
class time_zone;
}  // namespace date

namespace crontab::db {

// What one statement produced: the rows of its first result set (if any),
// the rows it changed and the id of the last row it inserted.
struct Outcome {
  Rows rows;
  int64_t affected = 0;
  int64_t insert_id = 0;
};

class Conn {
 public:
  static constexpr size_t kStatementCacheSize = 64;

  // Connects, sets the character set and time limits of `s`. The error text
  // never holds the password; when a time limit ran out it says which.
  static Result<std::unique_ptr<Conn>> Open(const ConnSettings& s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares `sql`, binds `args` to its '?' placeholders in order and runs
  // it. The number of arguments must match the placeholders. A connection
  // lost after the read time limit (the server did not answer in time) fails
  // with "... (no answer within the read time limit of <n>s)" and is broken.
  Result<Outcome> Run(std::string_view sql, const std::vector<Value>& args);

  Error Ping();
  Error Begin();
  Error Commit();
  Error Rollback();

  // False when the server has closed the connection while it lay idle (the
  // socket is readable: an error packet or end of file is waiting). Costs a
  // poll with no wait.
  bool LooksAlive() const;

  // True after an error that leaves the connection unusable (server gone,
  // connection lost); the pool then drops it instead of keeping it idle.
  bool broken() const { return broken_; }
  // Makes the pool drop this connection when it comes back.
  void MarkBroken() { broken_ = true; }

 private:
  struct StmtCloser {
    void operator()(st_mysql_stmt* st) const;
  };
  using Stmt = std::unique_ptr<st_mysql_stmt, StmtCloser>;
  // Looks up by a string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Conn() = default;
  Result<Stmt> Prepare(std::string_view sql);
  // Runs st with args; `rows` tells whether it produced a result set.
  Result<Outcome> Execute(st_mysql_stmt* st, const std::vector<Value>& args, bool& rows);
  template <typename F>
  Error control(F&& call);
  // The error of a failed call begun at op_start_, with its number and code
  // (server_error.h).
  Error Numbered(unsigned code, const char* sqlstate, const char* message);

  std::unique_ptr<soci::session> session_;
  st_mysql* mysql_ = nullptr;  // owned by session_
  // Declared after session_: closed before the connection is.
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> statements_;
  const date::time_zone* zone_ = nullptr;
  bool parse_time_ = false;
  std::string password_;  // scrubbed from error texts
  int read_timeout_s_ = 0;
  std::chrono::steady_clock::time_point op_start_;  // of the call in progress
  bool broken_ = false;
};

}  // namespace crontab::db
