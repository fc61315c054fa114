#include "pkg/db/engine.h"

#include <chrono>

#include "pkg/db/conn.h"
#include "pkg/db/stmt_log.h"

namespace crontab::db {
namespace {

const char kTxDone[] = "sql: transaction has already been committed or rolled back";

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot - start);
    out += '`';
    for (char c : part) {
      if (c == '`') out += '`';
      out += c;
    }
    out += '`';
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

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
    std::string quoted = "`";
    for (char c : column) {
      if (c == '`') quoted += '`';
      quoted += c;
    }
    sql += quoted + "` = ?";
  }
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return sql;
}

Database::Database(std::string name, std::shared_ptr<Pool> pool)
    : name_(std::move(name)), pool_(std::move(pool)) {}

Database::~Database() { pool_->Close(); }

Result<Outcome> Database::RunLogged(Conn& conn, std::string_view sql, const Args& args,
                                    bool rows_returned, Caller at) {
  const auto start = std::chrono::steady_clock::now();
  auto out = conn.Run(sql, args);
  StatementRecord rec;
  rec.file = at.file;
  rec.line = at.line;
  rec.sql = sql;
  rec.args = &args;
  rec.elapsed = std::chrono::steady_clock::now() - start;
  if (out.ok()) {
    rec.rows = rows_returned ? static_cast<int64_t>(out->rows.size()) : out->affected;
  } else {
    rec.err = out.error();
  }
  LogStatement(rec);
  return out;
}

namespace {

// Statement log line for a statement that never reached a connection.
void LogFailure(std::string_view sql, const Args& args, const Error& err, Caller at) {
  StatementRecord rec;
  rec.file = at.file;
  rec.line = at.line;
  rec.sql = sql;
  rec.args = &args;
  rec.err = err;
  LogStatement(rec);
}

}  // namespace

Result<Rows> Database::Query(std::string_view sql, Args args, Caller at) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    LogFailure(sql, args, lease.error(), at);
    return lease.error();
  }
  auto out = RunLogged(**lease, sql, args, true, at);
  if (!out.ok()) return out.error();
  return std::move(out->rows);
}

Result<ExecResult> Database::Exec(std::string_view sql, Args args, Caller at) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    LogFailure(sql, args, lease.error(), at);
    return lease.error();
  }
  auto out = RunLogged(**lease, sql, args, false, at);
  if (!out.ok()) return out.error();
  return ExecResult{out->affected, out->insert_id};
}

Result<Rows> Database::Find(const Select& sel, Args args, Caller at) {
  return Query(BuildSelect(sel), std::move(args), at);
}

Result<ExecResult> Database::Update(std::string_view table, const Columns& set,
                                    std::string_view where, Args where_args, Caller at) {
  auto sql = BuildUpdate(table, set, where);
  if (!sql.ok()) return sql.error();
  Args args;
  args.reserve(set.size() + where_args.size());
  for (const auto& c : set) args.push_back(c.second);
  for (auto& a : where_args) args.push_back(std::move(a));
  return Exec(*sql, std::move(args), at);
}

Result<Tx> Database::Begin(Caller at) {
  static const Args kNoArgs;
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    LogFailure("BEGIN", kNoArgs, lease.error(), at);
    return lease.error();
  }
  const auto start = std::chrono::steady_clock::now();
  Error err = (*lease)->Begin();
  StatementRecord rec{at.file, at.line, "BEGIN", &kNoArgs,
                      std::chrono::steady_clock::now() - start, 0, err};
  LogStatement(rec);
  if (err) return err;
  return Tx(shared_from_this(), std::move(lease).value());
}

Error Database::Ping() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  return (*lease)->Ping();
}

PoolStats Database::Stats() const { return pool_->Stats(); }

void Database::Close() { pool_->Close(); }

Tx::Tx(std::shared_ptr<Database> db, Lease lease) : db_(std::move(db)), lease_(std::move(lease)) {}

Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_) (void)End(false, Caller());
    db_ = std::move(o.db_);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Tx::~Tx() {
  if (lease_) (void)End(false, Caller());
}

Result<Rows> Tx::Query(std::string_view sql, Args args, Caller at) {
  if (!lease_) return Error(kTxDone);
  auto out = Database::RunLogged(*lease_, sql, args, true, at);
  if (!out.ok()) return out.error();
  return std::move(out->rows);
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args, Caller at) {
  if (!lease_) return Error(kTxDone);
  auto out = Database::RunLogged(*lease_, sql, args, false, at);
  if (!out.ok()) return out.error();
  return ExecResult{out->affected, out->insert_id};
}

Result<ExecResult> Tx::Update(std::string_view table, const Columns& set, std::string_view where,
                              Args where_args, Caller at) {
  auto sql = BuildUpdate(table, set, where);
  if (!sql.ok()) return sql.error();
  Args args;
  for (const auto& c : set) args.push_back(c.second);
  for (auto& a : where_args) args.push_back(std::move(a));
  return Exec(*sql, std::move(args), at);
}

Error Tx::Commit(Caller at) { return End(true, at); }

Error Tx::Rollback(Caller at) { return End(false, at); }

Error Tx::End(bool commit, Caller at) {
  static const Args kNoArgs;
  if (!lease_) return Error(kTxDone);
  const auto start = std::chrono::steady_clock::now();
  Error err = commit ? lease_->Commit() : lease_->Rollback();
  StatementRecord rec{at.file, at.line, commit ? "COMMIT" : "ROLLBACK", &kNoArgs,
                      std::chrono::steady_clock::now() - start, 0, err};
  LogStatement(rec);
  // After a failed COMMIT or ROLLBACK the session's state is unknown: it must
  // not serve anyone else.
  if (err) lease_->MarkBroken();
  lease_.Release();
  return err;
}

}  // namespace crontab::db
