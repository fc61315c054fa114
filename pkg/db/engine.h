// An engine: the jobs' handle on one MySQL database, with its own connection
// pool (pool.h) and the statement log (stmt_log.h).
//
// Every statement takes '?' placeholders; the values in `args` are bound to
// them in order by the server (prepared statements), never written into the
// statement text. Each call borrows one pooled connection for its duration;
// a transaction keeps its connection until it ends.
//
// Thread-safety: an engine may be used from any number of threads at once
// (engines are shared through std::shared_ptr; the registry hands out the same
// engine to every caller). A Tx belongs to one thread at a time.
//
// Example:
//   auto engine = db::Engine("log");  // the registry, db.h
//   if (!engine.ok()) return engine.error();
//   const std::shared_ptr<db::Database>& db = *engine;
//   auto rows = db->Query("SELECT userid, yot FROM t WHERE status = ?", {int64_t{2}});
//   if (!rows.ok()) return rows.error();
//   for (const auto& r : *rows) { auto id = r.Int("userid"); ... }
//
//   auto tx = db->Begin();
//   if (tx.ok()) {
//     auto res = tx->Exec("INSERT INTO log.receivecardlog (userid) VALUES (?)", {uid});
//     if (res.ok()) tx->Commit(); else tx->Rollback();
//   }   // a Tx that was neither committed nor rolled back rolls back here
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/value.h"
#include "utils/error.h"

namespace crontab::db {

// Where a statement was issued from, for the statement log. Filled in at the
// call site by default arguments.
struct Caller {
  Caller(const char* file = __builtin_FILE(), int line = __builtin_LINE())  // NOLINT
      : file(file), line(line) {}
  const char* file;
  int line;
};

using Args = std::vector<Value>;
// Column name and new value, for Update.
using Columns = std::vector<std::pair<std::string, Value>>;

struct ExecResult {
  // Rows inserted or deleted; for UPDATE the rows matched by its condition,
  // also those that already held the new values.
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// The parts of SELECT <Columns> FROM <Table> [WHERE <Where>] [GROUP BY
// <GroupBy>] [ORDER BY <OrderBy>]. Table is a name (optionally schema.name),
// quoted by the engine; the other parts are SQL text written by the program,
// with '?' for values.
struct Select {
  std::string Columns = "*";
  std::string Table;
  std::string Where;
  std::string GroupBy;
  std::string OrderBy;
};

class Pool;
class Database;
struct Outcome;

// A transaction on one connection. Move-only. Ends with Commit or Rollback;
// when neither was called it rolls back as it goes away. After it ended,
// every call fails with "sql: transaction has already been committed or
// rolled back".
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<Rows> Query(std::string_view sql, Args args = {}, Caller at = {});
  Result<ExecResult> Exec(std::string_view sql, Args args = {}, Caller at = {});
  Result<ExecResult> Update(std::string_view table, const Columns& set, std::string_view where,
                            Args where_args = {}, Caller at = {});
  Error Commit(Caller at = {});
  Error Rollback(Caller at = {});

 private:
  friend class Database;
  Tx(std::shared_ptr<Database> db, Lease lease);
  // Runs one statement on the transaction's connection and logs it.
  Result<Outcome> Run(std::string_view sql, const Args& args, bool rows_returned, Caller at);
  Error End(bool commit, Caller at);

  std::shared_ptr<Database> db_;  // keeps the engine alive while the Tx runs
  Lease lease_;                   // empty once ended
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // An engine named `name` over `pool`. The registry makes engines; tests may
  // too.
  Database(std::string name, std::shared_ptr<Pool> pool);
  // Closes the pool: idle connections at once, leased ones when given back.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }

  // Runs a statement that returns rows; all rows of its first result set.
  Result<Rows> Query(std::string_view sql, Args args = {}, Caller at = {});
  // Runs a statement for its effect.
  Result<ExecResult> Exec(std::string_view sql, Args args = {}, Caller at = {});
  // Query of the statement built from `sel`.
  Result<Rows> Find(const Select& sel, Args args = {}, Caller at = {});
  // UPDATE <table> SET `col` = ?, ... [WHERE <where>], the new values bound
  // first, then `where_args`. `set` must not be empty.
  Result<ExecResult> Update(std::string_view table, const Columns& set, std::string_view where,
                            Args where_args = {}, Caller at = {});
  // Starts a transaction on a connection of its own.
  Result<Tx> Begin(Caller at = {});

  // Takes a connection (opening one when none is idle) and pings the server.
  Error Ping();
  PoolStats Stats() const;
  // Closes the pool now; later calls fail with "sql: database is closed".
  void Close();

 private:
  // Runs one statement on a connection of the pool and logs it (a statement
  // that gets no connection too).
  Result<Outcome> Run(std::string_view sql, const Args& args, bool rows_returned, Caller at);

  const std::string name_;
  const std::shared_ptr<Pool> pool_;
};

// The text of SELECT and UPDATE statements built from parts (exposed for
// tests). Names are quoted with backticks; a backtick inside a name is doubled.
std::string QuoteName(std::string_view name);
std::string BuildSelect(const Select& sel);
Result<std::string> BuildUpdate(std::string_view table, const Columns& set,
                                std::string_view where);

}  // namespace crontab::db
