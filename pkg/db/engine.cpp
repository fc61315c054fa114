/*
 * Runs SQL statements on pooled connections and logs their outcomes. Database::Run borrows a lease
 * for a single statement, whereas Begin moves its lease into a Tx, so that the transaction's
 * statements share one connection until End gives it back. Both paths meet in RunOn, and the
 * Outcome is then reduced to rows or to counts. A Tx counts as ended once its lease is empty,
 * which is what its methods and destructor test.
 */
#include "pkg/db/engine.h"

#include <chrono>

#include "pkg/db/conn.h"
#include "pkg/db/stmt_log.h"

namespace crontab::db {
namespace {

const char kTxDone[] = "sql: transaction has already been committed or rolled back";
const Args kNoArgs;

// `part` in backticks, a backtick inside it doubled.
std::string QuoteIdent(std::string_view part) {
  std::string out = "`";
  for (char c : part) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Writes the statement log line for `out`, the outcome of `sql` after
// `elapsed`; the row count is the rows returned or the rows changed.
void LogOutcome(std::string_view sql, const Args& args, Caller at,
                std::chrono::nanoseconds elapsed, const Result<Outcome>& out, bool rows_returned) {
  StatementRecord rec{at.file, at.line, sql, &args, elapsed, 0, {}};
  if (out.ok()) {
    // The flag comes from the calling method, not from the outcome: Query logs the number of rows
    // it got, Exec the affected count.
    rec.rows = rows_returned ? static_cast<int64_t>(out->rows.size()) : out->affected;
  } else {
    rec.err = out.error();
  }
  LogStatement(rec);
}

// Runs `run` (which returns the statement's Result<Outcome>), timing it, and
// writes its statement log line.
template <typename Fn>
Result<Outcome> LogTimed(std::string_view sql, const Args& args, Caller at, bool rows_returned,
                         Fn run) {
  const auto start = std::chrono::steady_clock::now();
  Result<Outcome> out = run();
  // The elapsed time is taken as an argument, before LogOutcome starts, so writing the log is not
  // counted. The steady clock keeps it right when the wall clock is adjusted.
  LogOutcome(sql, args, at, std::chrono::steady_clock::now() - start, out, rows_returned);
  return out;
}

// A BEGIN, COMMIT or ROLLBACK as an outcome without rows.
Result<Outcome> NoRows(Error err) {
  // Wrapping the bare Error lets LogTimed treat these commands like other statements.
  if (err) return err;
  return Outcome{};
}

Result<Outcome> RunOn(Conn& conn, std::string_view sql, const Args& args, bool rows_returned,
                      Caller at) {
  return LogTimed(sql, args, at, rows_returned, [&] { return conn.Run(sql, args); });
}

// Taken by value so that the rows can be moved out instead of copied.
Result<Rows> RowsOf(Result<Outcome> out) {
  if (!out.ok()) return out.error();
  return std::move(out->rows);
}

Result<ExecResult> ExecResultOf(const Result<Outcome>& out) {
  if (!out.ok()) return out.error();
  return ExecResult{out->affected, out->insert_id};
}

// The UPDATE built from the parts, run through `target`'s Exec (an engine or
// a transaction) with the new values bound before `where_args`.
template <typename Target>
Result<ExecResult> UpdateThrough(Target& target, std::string_view table, const Columns& set,
                                 std::string_view where, Args where_args, Caller at) {
  // Built before the target is used, so an empty column list fails without taking a connection or
  // writing a log line.
  auto sql = BuildUpdate(table, set, where);
  if (!sql.ok()) return sql.error();
  // The order must match the placeholders in the text: setting a and b where "id = ?" binds a, b,
  // then id.
  Args args;
  args.reserve(set.size() + where_args.size());
  for (const auto& c : set) args.push_back(c.second);
  for (auto& a : where_args) args.push_back(std::move(a));
  return target.Exec(*sql, std::move(args), at);
}

}  // namespace

// Quotes each part between dots on its own, so log.receivecardlog names a table in a schema. A dot
// therefore cannot be part of a table name here.
std::string QuoteName(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // Without a further dot the length is huge, and substr cuts it at the end of the name.
    out += QuoteIdent(name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// Only the table name is quoted; the other parts enter the statement as they stand. An empty part
// drops its whole clause.
std::string BuildSelect(const Select& sel) {
  std::string sql = "SELECT " + sel.Columns + " FROM " + QuoteName(sel.Table);
  if (!sel.Where.empty()) sql += " WHERE " + sel.Where;
  if (!sel.GroupBy.empty()) sql += " GROUP BY " + sel.GroupBy;
  if (!sel.OrderBy.empty()) sql += " ORDER BY " + sel.OrderBy;
  return sql;
}

Result<std::string> BuildUpdate(std::string_view table, const Columns& set,
                                std::string_view where) {
  if (set.empty()) return Error("update of " + std::string(table) + ": no columns to set");
  std::string sql = "UPDATE " + QuoteName(table) + " SET ";
  bool first = true;
  for (const auto& [column, value] : set) {
    if (!first) sql += ", ";
    first = false;
    // A column is quoted as one identifier, so unlike in QuoteName a dot stays inside the name.
    sql += QuoteIdent(column) + " = ?";
  }
  // With an empty condition the statement updates every row of the table.
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return sql;
}

Database::Database(std::string name, std::shared_ptr<Pool> pool)
    : name_(std::move(name)), pool_(std::move(pool)) {}

// The pool is used unchecked, so it must not be null. An open Tx shares ownership of the engine,
// which keeps this from running before the transaction is over.
Database::~Database() { pool_->Close(); }

// The lease lasts for this call only. Two calls in a row may use different connections, so session
// state such as a temporary table or a SET must not be relied on between them; use a Tx for that.
Result<Outcome> Database::Run(std::string_view sql, const Args& args, bool rows_returned,
                              Caller at) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    // The statement never reached a connection: logged without a duration.
    LogOutcome(sql, args, at, {}, lease.error(), rows_returned);
    return lease.error();
  }
  return RunOn(**lease, sql, args, rows_returned, at);
}

Result<Rows> Database::Query(std::string_view sql, Args args, Caller at) {
  return RowsOf(Run(sql, args, true, at));
}

Result<ExecResult> Database::Exec(std::string_view sql, Args args, Caller at) {
  return ExecResultOf(Run(sql, args, false, at));
}

// The values must follow the placeholders in the order BuildSelect writes the parts: columns,
// condition, grouping, ordering.
Result<Rows> Database::Find(const Select& sel, Args args, Caller at) {
  return Query(BuildSelect(sel), std::move(args), at);
}

Result<ExecResult> Database::Update(std::string_view table, const Columns& set,
                                    std::string_view where, Args where_args, Caller at) {
  return UpdateThrough(*this, table, set, where, std::move(where_args), at);
}

Result<Tx> Database::Begin(Caller at) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    LogOutcome("BEGIN", kNoArgs, at, {}, lease.error(), false);
    return lease.error();
  }
  auto begun = LogTimed("BEGIN", kNoArgs, at, false, [&] { return NoRows((*lease)->Begin()); });
  if (!begun.ok()) return begun.error();
  // shared_from_this needs an engine owned by a std::shared_ptr; on one created any other way it
  // throws std::bad_weak_ptr.
  return Tx(shared_from_this(), std::move(lease).value());
}

// Writes no statement log line, neither for the ping nor for a failed Acquire.
Error Database::Ping() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  return (*lease)->Ping();
}

PoolStats Database::Stats() const { return pool_->Stats(); }

void Database::Close() { pool_->Close(); }

Tx::Tx(std::shared_ptr<Database> db, Lease lease) : db_(std::move(db)), lease_(std::move(lease)) {}

// Relies on a moved-from Lease testing as empty; otherwise the source's destructor would end the
// transaction as well.
Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction held so far is rolled back first, while db_ still keeps its own engine
    // alive. Replacing db_ earlier could destroy that engine with its connection still on lease.
    if (lease_) (void)End(false, Caller());
    db_ = std::move(o.db_);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Tx::~Tx() {
  // A destructor cannot return the error, so it is dropped here and remains only in the statement
  // log. Caller() is evaluated on this line, so the log names this place and not the code that let
  // the Tx go.
  if (lease_) (void)End(false, Caller());
}

Result<Outcome> Tx::Run(std::string_view sql, const Args& args, bool rows_returned, Caller at) {
  // A call on an ended transaction is refused here and leaves no log line.
  if (!lease_) return Error(kTxDone);
  return RunOn(*lease_, sql, args, rows_returned, at);
}

Result<Rows> Tx::Query(std::string_view sql, Args args, Caller at) {
  return RowsOf(Run(sql, args, true, at));
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args, Caller at) {
  return ExecResultOf(Run(sql, args, false, at));
}

Result<ExecResult> Tx::Update(std::string_view table, const Columns& set, std::string_view where,
                              Args where_args, Caller at) {
  return UpdateThrough(*this, table, set, where, std::move(where_args), at);
}

Error Tx::Commit(Caller at) { return End(true, at); }

Error Tx::Rollback(Caller at) { return End(false, at); }

// Ends the transaction whether or not the command succeeds: the lease is given up either way, so a
// Rollback after a failed Commit returns kTxDone.
Error Tx::End(bool commit, Caller at) {
  if (!lease_) return Error(kTxDone);
  auto ended = LogTimed(commit ? "COMMIT" : "ROLLBACK", kNoArgs, at, false,
                        [&] { return NoRows(commit ? lease_->Commit() : lease_->Rollback()); });
  Error err = ended.ok() ? Error() : ended.error();
  // After a failed COMMIT or ROLLBACK the session's state is unknown: it must
  // not serve anyone else.
  if (err) lease_->MarkBroken();
  // Must come after MarkBroken, because from here on the pool may lend the connection to someone
  // else.
  lease_.Release();
  return err;
}

}  // namespace crontab::db
