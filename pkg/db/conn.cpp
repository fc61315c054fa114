#include "pkg/db/conn.h"

#include <date/date.h>
#include <date/tz.h>
#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <cstring>
#include <mutex>

#include "pkg/db/server_error.h"

namespace crontab::db {
namespace {

using std::chrono::microseconds;

// A value for SOCI's connection string: single-quoted, with backslash
// escapes, so that any password survives.
std::string Quote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Scrub(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "******");
  }
  return text;
}

struct ResFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

bool IsConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == ER_CONNECTION_KILLED;
}

// The client library reports a time limit that ran out as a lost
// connection; " (no answer within the <what> time limit of <n>s)" when a call
// that began at `start` failed once `limit_s` had passed. The library's timer
// may end a hair early.
std::string LimitNote(std::chrono::steady_clock::time_point start, int limit_s, const char* what) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (limit_s <= 0 || elapsed < std::chrono::seconds(limit_s) - std::chrono::milliseconds(100)) {
    return "";
  }
  return fmt::format(" (no answer within the {} time limit of {}s)", what, limit_s);
}

// Storage behind one bound parameter or result column; MYSQL_BIND points
// into it, so it must stay put while the statement uses it.
struct Slot {
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string s;
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

enum class ColKind { kInt, kUint, kDouble, kTime, kText };

ColKind KindOf(const MYSQL_FIELD& f, bool parse_time) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ColKind::kUint : ColKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return parse_time ? ColKind::kTime : ColKind::kText;
    default:
      return ColKind::kText;
  }
}

// Points pbind[i] at params[i], which takes a copy of args[i]; a date-time
// is sent as its wall time in `zone`.
void BindParams(const std::vector<Value>& args, const date::time_zone* zone,
                std::vector<Slot>& params, std::vector<MYSQL_BIND>& pbind) {
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = pbind[i];
    std::memset(&b, 0, sizeof b);
    Slot& p = params[i];
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      p.i = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.i;
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      p.i = static_cast<long long>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.i;
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&v)) {
      p.d = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.d;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      p.s = *s;
      p.length = static_cast<unsigned long>(p.s.size());
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = p.s.data();
      b.buffer_length = p.length;
      b.length = &p.length;
    } else if (const auto* t = std::get_if<DateTime>(&v)) {
      p.t.time_type = MYSQL_TIMESTAMP_DATETIME;
      if (!t->IsZero()) {
        const auto local = zone->to_local(t->instant);
        const auto day = date::floor<date::days>(local);
        const date::year_month_day ymd(day);
        const date::hh_mm_ss<microseconds> hms(local - day);
        p.t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
        p.t.month = static_cast<unsigned>(ymd.month());
        p.t.day = static_cast<unsigned>(ymd.day());
        p.t.hour = static_cast<unsigned>(hms.hours().count());
        p.t.minute = static_cast<unsigned>(hms.minutes().count());
        p.t.second = static_cast<unsigned>(hms.seconds().count());
        p.t.second_part = static_cast<unsigned long>(hms.subseconds().count());
      }
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.t;
    }
  }
}

// Points b at c, sized for a column of field's kind.
void BindResult(const MYSQL_FIELD& field, ColKind kind, Slot& c, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  b.is_null = &c.is_null;
  b.error = &c.error;
  b.length = &c.length;
  switch (kind) {
    case ColKind::kInt:
    case ColKind::kUint:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = kind == ColKind::kUint;
      break;
    case ColKind::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case ColKind::kTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
      break;
    case ColKind::kText:
      c.buf.resize(std::max<unsigned long>(field.max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = static_cast<unsigned long>(c.buf.size());
      break;
  }
}

// The value of column i of the fetched row, held in c (not NULL); a
// date-time is read as wall time in `zone`. stmt_error() makes the error of
// a failed call on st.
template <typename StmtError>
Result<Value> ReadCell(MYSQL_STMT* st, unsigned i, ColKind kind, const Slot& c,
                       const std::string& name, const date::time_zone* zone,
                       StmtError&& stmt_error) {
  switch (kind) {
    case ColKind::kInt:
      return Value(static_cast<int64_t>(c.i));
    case ColKind::kUint:
      return Value(static_cast<uint64_t>(c.i));
    case ColKind::kDouble:
      return Value(c.d);
    case ColKind::kTime: {
      const MYSQL_TIME& t = c.t;
      if (t.year == 0 && t.month == 0 && t.day == 0) return Value(DateTime::Zero());
      const date::year_month_day ymd(date::year(static_cast<int>(t.year)), date::month(t.month),
                                     date::day(t.day));
      if (!ymd.ok()) {
        return Error(fmt::format("column {}: invalid date {:04}-{:02}-{:02}", name, t.year,
                                 t.month, t.day));
      }
      const auto local = date::local_days(ymd) + std::chrono::hours(t.hour) +
                         std::chrono::minutes(t.minute) + std::chrono::seconds(t.second) +
                         microseconds(t.second_part);
      DateTime dt;
      dt.instant = zone->to_sys(local, date::choose::earliest);
      dt.zone = std::string(zone->name());
      return Value(std::move(dt));
    }
    case ColKind::kText:
      break;
  }
  if (c.length <= c.buf.size()) return Value(std::string(c.buf.data(), c.length));
  // Longer than the server's reported maximum: fetch it whole.
  std::vector<char> big(c.length);
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = big.data();
  b.buffer_length = c.length;
  if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return stmt_error();
  return Value(std::string(big.data(), big.size()));
}

// The client library's handle inside a session of SOCI's MySQL backend. The
// backend's type information is not exported by the shared library, so the
// sanitizer's dynamic type check cannot run on this (statically sound) cast.
__attribute__((no_sanitize("vptr"))) MYSQL* NativeHandle(soci::session& s) {
  return static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const ConnSettings& s) {
  // The client library's global set-up is not safe to run from several
  // threads at once; do it once before the first connection.
  static std::once_flag library_once;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  std::unique_ptr<Conn> c(new Conn());
  c->password_ = s.password;
  c->parse_time_ = s.parse_time;
  c->read_timeout_s_ = s.read_timeout_s;
  try {
    c->zone_ = date::locate_zone(s.loc);
  } catch (const std::exception&) {
    return Error(ErrorCode::kInvalidInput, "unknown time zone " + s.loc);
  }
  std::string cs = fmt::format("host={} port={} user={} password={} charset={}", Quote(s.host),
                               s.port, Quote(s.user), Quote(s.password), s.charset);
  if (!s.db.empty()) cs += " db=" + Quote(s.db);
  if (s.connect_timeout_s > 0) cs += fmt::format(" connect_timeout={}", s.connect_timeout_s);
  if (s.read_timeout_s > 0) cs += fmt::format(" read_timeout={}", s.read_timeout_s);
  if (s.write_timeout_s > 0) cs += fmt::format(" write_timeout={}", s.write_timeout_s);
  // The greeting is awaited under the connect limit, the login's later
  // answers under the read limit: a wait longer than both limits was the
  // read limit's only when that is the longer one.
  const auto start = std::chrono::steady_clock::now();
  auto limit = [&] {
    std::string note = s.read_timeout_s > s.connect_timeout_s
                           ? LimitNote(start, s.read_timeout_s, "read")
                           : std::string();
    return note.empty() ? LimitNote(start, s.connect_timeout_s, "connect") : note;
  };
  try {
    c->session_ = std::make_unique<soci::session>(soci::mysql, cs);
  } catch (const soci::mysql_soci_error& e) {
    const auto number = static_cast<unsigned>(e.err_num_);
    return Error::WithPayload(
        ConnectErrorCode(number),
        Scrub(fmt::format("Error {}: {}{}", e.err_num_, e.get_error_message(), limit()),
              s.password),
        ServerError{number, "HY000"});
  } catch (const std::exception& e) {
    return Error(Scrub(e.what() + limit(), s.password));
  }
  c->mysql_ = NativeHandle(*c->session_);
  return c;
}

Conn::~Conn() = default;

Error Conn::Numbered(unsigned code, const char* sqlstate, const char* message) {
  std::string text = fmt::format("Error {} ({}): {}", code, sqlstate, message);
  bool read_limit_passed = false;
  if (IsConnectionLost(code)) {
    broken_ = true;
    const std::string note = LimitNote(op_start_, read_timeout_s_, "read");
    read_limit_passed = !note.empty();
    text += note;
  }
  return Error::WithPayload(StatementErrorCode(code, read_limit_passed),
                            Scrub(std::move(text), password_),
                            ServerError{code, sqlstate != nullptr ? sqlstate : "HY000"});
}

Error Conn::Ping() {
  op_start_ = std::chrono::steady_clock::now();
  if (mysql_ping(mysql_) != 0) {
    broken_ = true;
    return Numbered(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
  }
  return Error();
}

bool Conn::LooksAlive() const {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql_));
  p.events = POLLIN;
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

// Runs one transaction-control call of the session. A server error leaves
// the connection usable; any other failure marks it broken.
template <typename F>
Error Conn::control(F&& call) {
  op_start_ = std::chrono::steady_clock::now();
  try {
    call();
  } catch (const soci::mysql_soci_error& e) {
    return Numbered(static_cast<unsigned>(e.err_num_), "HY000", e.get_error_message().c_str());
  } catch (const std::exception& e) {
    broken_ = true;
    return Error(e.what());
  }
  return Error();
}

Error Conn::Begin() {
  return control([this] { session_->begin(); });
}

Error Conn::Commit() {
  return control([this] { session_->commit(); });
}

Error Conn::Rollback() {
  return control([this] { session_->rollback(); });
}

void Conn::StmtCloser::operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }

Result<Conn::Stmt> Conn::Prepare(std::string_view sql) {
  Stmt st(mysql_stmt_init(mysql_));
  if (!st) return Numbered(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    return Numbered(mysql_stmt_errno(st.get()), mysql_stmt_sqlstate(st.get()),
                    mysql_stmt_error(st.get()));
  }
  my_bool update_max = 1;
  mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  return st;
}

Result<Outcome> Conn::Run(std::string_view sql, const std::vector<Value>& args) {
  op_start_ = std::chrono::steady_clock::now();
  if (const auto kept = statements_.find(sql); kept != statements_.end()) {
    bool rows = false;
    Result<Outcome> out = Execute(kept->second.get(), args, rows);
    if (out.ok()) return out;
    // One that failed part-way may hold a half-read result or a state we
    // do not know: it is closed rather than run again.
    statements_.erase(kept);
    // The client library refuses a kept statement's result set once the
    // columns of its table changed, after the server has run it. Only a
    // statement that announced a result set when it was prepared is kept
    // with one (a query: running it again changes nothing), so it is
    // prepared afresh and run once more.
    if (ServerErrorNumber(out.error()) != CR_NEW_STMT_METADATA || broken_) return out;
  }
  Result<Stmt> prepared = Prepare(sql);
  if (!prepared.ok()) return prepared.error();
  Stmt fresh = std::move(prepared).value();
  // A query announces its result set at prepare; a procedure's CALL does not,
  // and may write: it is not kept.
  const bool query = mysql_stmt_field_count(fresh.get()) > 0;
  bool rows = false;
  Result<Outcome> out = Execute(fresh.get(), args, rows);
  if (out.ok() && (query || (!rows && mysql_stmt_field_count(fresh.get()) == 0))) {
    if (statements_.size() >= kStatementCacheSize) statements_.clear();
    statements_.emplace(std::string(sql), std::move(fresh));
  }
  return out;
}

Result<Outcome> Conn::Execute(MYSQL_STMT* st, const std::vector<Value>& args, bool& rows) {
  auto stmt_error = [&] {
    return Numbered(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  };
  const unsigned long nparams = mysql_stmt_param_count(st);
  if (nparams != args.size()) {
    return Error(ErrorCode::kInvalidInput,
                 fmt::format("sql: expected {} arguments, got {}", nparams, args.size()));
  }
  std::vector<Slot> params(args.size());
  std::vector<MYSQL_BIND> pbind(args.size());
  BindParams(args, zone_, params, pbind);
  if (!args.empty() && mysql_stmt_bind_param(st, pbind.data()) != 0) return stmt_error();
  if (mysql_stmt_execute(st) != 0) return stmt_error();

  Outcome out;
  bool have_rows = false;
  for (;;) {
    if (mysql_stmt_field_count(st) > 0) {
      rows = true;
      if (mysql_stmt_store_result(st) != 0) return stmt_error();
      std::unique_ptr<MYSQL_RES, ResFree> meta(mysql_stmt_result_metadata(st));
      if (!meta) return stmt_error();
      if (!have_rows) {
        // Only the first result set is kept (a procedure may add more).
        have_rows = true;
        const unsigned ncol = mysql_num_fields(meta.get());
        MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        auto names = std::make_shared<std::vector<std::string>>();
        std::vector<ColKind> kinds(ncol);
        std::vector<Slot> cols(ncol);
        std::vector<MYSQL_BIND> rbind(ncol);
        for (unsigned i = 0; i < ncol; ++i) {
          names->emplace_back(fields[i].name, fields[i].name_length);
          kinds[i] = KindOf(fields[i], parse_time_);
          BindResult(fields[i], kinds[i], cols[i], rbind[i]);
        }
        if (ncol > 0 && mysql_stmt_bind_result(st, rbind.data()) != 0) return stmt_error();
        std::shared_ptr<const std::vector<std::string>> shared_names = names;
        for (;;) {
          const int rc = mysql_stmt_fetch(st);
          if (rc == MYSQL_NO_DATA) break;
          if (rc == 1) return stmt_error();
          std::vector<Value> values(ncol);
          for (unsigned i = 0; i < ncol; ++i) {
            if (cols[i].is_null) continue;
            auto cell = ReadCell(st, i, kinds[i], cols[i], (*names)[i], zone_, stmt_error);
            if (!cell.ok()) return cell.error();
            values[i] = std::move(cell).value();
          }
          out.rows.emplace_back(shared_names, std::move(values));
        }
      }
      mysql_stmt_free_result(st);
    } else {
      const auto affected = mysql_stmt_affected_rows(st);
      if (affected != static_cast<my_ulonglong>(-1)) out.affected += static_cast<int64_t>(affected);
      if (const auto id = mysql_stmt_insert_id(st); id != 0) {
        out.insert_id = static_cast<int64_t>(id);
      }
    }
    const int next = mysql_stmt_next_result(st);
    if (next == -1) break;
    if (next > 0) return stmt_error();
  }
  return out;
}

}  // namespace crontab::db
