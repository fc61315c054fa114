// Engines against the real MariaDB peer: value types, date-times in the
// configured zone, bound parameters, updates, transactions, the statement log
// and connections that the server dropped.
#include "pkg/db/engine.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "pkg/db/server_error.h"
#include "testing/db/test_support.h"

namespace crontab::db {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
namespace ts = testsupport;

// Used unless a test passes its own parameters. With parseTime set, date-time columns read as
// DateTime in the zone that loc names; the slash of the zone name is percent-encoded.
const std::map<std::string, std::string> kShanghai = {{"parseTime", "True"},
                                                      {"loc", "Asia%2FShanghai"}};

// The suite works in a database of its own, dbtest_engine, whose tables copy the structure of real
// ones. The server settings are loaded once and shared through server_, while SetUp empties the
// three copies so that a test can count rows from zero.
class EngineTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function but does not stop the tests. If the settings cannot be
  // loaded, server_ stays null, and SetUp turns that into a failure of each test.
  static void SetUpTestSuite() {
    auto server = ts::LoadServer();
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = new ts::Server(*server);
    auto admin = ts::OpenEngine(*server_, "");
    ASSERT_TRUE(admin.ok()) << admin.error().text();
    // The order matters: the database must exist before its tables. LIKE copies columns and
    // indexes but no rows, and IF NOT EXISTS lets a later run reuse what an earlier one left
    // behind.
    for (const char* sql : {
             "CREATE DATABASE IF NOT EXISTS dbtest_engine",
             "CREATE TABLE IF NOT EXISTS dbtest_engine.wish LIKE log.wish_user_log",
             "CREATE TABLE IF NOT EXISTS dbtest_engine.gift LIKE log.receivecardlog",
             "CREATE TABLE IF NOT EXISTS dbtest_engine.bill LIKE h5sdk.t_diamond_bill",
         }) {
      auto r = (*admin)->Exec(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    for (const char* table : {"wish", "gift", "bill"}) {
      auto r = Open()->Exec(std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }

  // Each call gives a separate engine, so two engines in one test run their statements on
  // different connections. Failure to open is recorded without stopping the test and gives a null
  // pointer, because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Database> Open(const std::map<std::string, std::string>& params = kShanghai,
                                 int64_t max_open = 0, int64_t max_idle = 0) {
    auto e = ts::OpenEngine(*server_, "dbtest_engine", params, max_open, max_idle);
    EXPECT_TRUE(e.ok()) << e.error().text();
    return e.ok() ? *e : nullptr;
  }

  // The only value of a one-row, one-column query.
  static Value One(Database& db, const std::string& sql, Args args = {}) {
    auto rows = db.Query(sql, std::move(args));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
    // The monostate returned here is also how SQL NULL reads, so the recorded failure is what
    // tells an unusable result from a real NULL.
    if (!rows.ok() || rows->size() != 1 || rows->front().size() != 1) {
      ADD_FAILURE() << sql << ": expected one value";
      return std::monostate{};
    }
    return rows->front().Values()[0];
  }

  // Gives -1 when the query fails, a number no real count can equal. The table name is joined into
  // the SQL as text, so pass plain names of the test's own tables.
  static int64_t Count(Database& db, const std::string& table) {
    auto rows = db.Query("SELECT COUNT(*) AS n FROM " + table);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? *rows->front().Int("n") : -1;
  }

  static ts::Server* server_;
};
ts::Server* EngineTest::server_ = nullptr;

// Builds an expected date-time from an instant in UTC; zone does not shift it. The fraction goes
// in extra because sys_seconds holds whole seconds.
DateTime At(sys_seconds t, const char* zone, std::chrono::microseconds extra = {}) {
  DateTime d;
  d.instant = t + extra;
  d.zone = zone;
  return d;
}

TEST_F(EngineTest, ReadsColumnTypes) {
  auto db = Open();
  // Several values sit on an edge. 18446744073709551615 is 2^64-1 and does not fit int64_t. The
  // binary string starts with a zero byte, so its length 3 is given, and its literal is split
  // because "\xffA" would read as one hex escape. 70000 characters are more than a 16-bit length
  // can count.
  const struct {
    const char* expr;
    Value want;
  } cases[] = {
      {"CAST(-5 AS SIGNED)", int64_t{-5}},
      {"CAST(18446744073709551615 AS UNSIGNED)", uint64_t{18446744073709551615ull}},
      {"CAST(1.5 AS DOUBLE)", 1.5},
      {"SUM(25) / 10", std::string("2.5000")},  // DECIMAL stays exact, as text
      {"NULL", std::monostate{}},
      {"'中文 text'", std::string("中文 text")},
      {"X'00FF41'", std::string("\0\xff" "A", 3)},
      {"\"10:20\"", std::string("10:20")},  // a colon in a literal is no placeholder
      {"'?'", std::string("?")},
      {"REPEAT('x', 70000)", std::string(70000, 'x')},
  };
  // Two variants are equal only if they hold the same alternative, so this checks the C++ type
  // along with the value: a -5 that came back as text or as a double would fail.
  for (const auto& c : cases) {
    EXPECT_EQ(One(*db, std::string("SELECT ") + c.expr + " AS v"), c.want) << c.expr;
  }
}

TEST_F(EngineTest, ReadsDateTimesInTheConfiguredZone) {
  auto shanghai = Open();
  // The engine without loc is expected to read times as UTC, and the one without parseTime to
  // leave them as text.
  auto utc = Open({{"parseTime", "true"}});
  auto text = Open({});
  // 1706140800 is 2024-01-25 00:00:00 UTC, which is 08:00 in Shanghai at UTC+8.
  const sys_seconds jan25_8am_shanghai{seconds(1706140800)};
  // Midnight of March 1 in Shanghai is 16:00 UTC on the day before, which is February 29 in the
  // leap year 2024. Year 1 starts at -62135596800 in UTC; local mean time is 8 h 5 min 43 s ahead,
  // or 29143 s, which gives -62135625943. The same wall clock read as UTC lies eight hours after
  // its Shanghai instant.
  const struct {
    Database* db;
    const char* expr;
    Value want;
  } cases[] = {
      {shanghai.get(), "CAST('2024-01-25 08:00:00' AS DATETIME)",
       At(jan25_8am_shanghai, "Asia/Shanghai")},
      {shanghai.get(), "CAST('2024-01-25 08:00:00.123456' AS DATETIME(6))",
       At(jan25_8am_shanghai, "Asia/Shanghai", std::chrono::microseconds(123456))},
      {shanghai.get(), "DATE '2024-03-01'",
       At(date::sys_days(date::year(2024) / 2 / 29) + std::chrono::hours(16), "Asia/Shanghai")},
      // Before 1901 Shanghai kept local mean time, UTC+08:05:43.
      {shanghai.get(), "CAST('0001-01-01 00:00:00' AS DATETIME)",
       At(sys_seconds{seconds(-62135625943)}, "Asia/Shanghai")},
      {utc.get(), "CAST('2024-01-25 08:00:00' AS DATETIME)",
       At(jan25_8am_shanghai + std::chrono::hours(8), "UTC")},
      {text.get(), "CAST('2024-01-25 08:00:00' AS DATETIME)",
       std::string("2024-01-25 08:00:00")},
  };
  for (const auto& c : cases) {
    const Value got = One(*c.db, std::string("SELECT ") + c.expr + " AS v");
    EXPECT_EQ(got, c.want) << c.expr << ": got " << Describe(got);
  }

  // A zero date column reads as the zero value, not as an error.
  ASSERT_TRUE(shanghai->Exec("INSERT INTO wish (userid) VALUES (1)").ok());
  // The insert names just userid, so receive_date holds the default of its column.
  EXPECT_EQ(One(*shanghai, "SELECT receive_date FROM wish"), Value(DateTime::Zero()));

  // A date-time parameter is written in the engine's zone.
  EXPECT_EQ(One(*shanghai, "SELECT CAST(? AS CHAR) AS v", {At(jan25_8am_shanghai, "UTC")}),
            Value(std::string("2024-01-25 08:00:00")));
}

TEST_F(EngineTest, BindsParametersAsValuesNeverAsText) {
  auto db = Open();
  // One real row gives the hostile values below something to match or delete if they were taken as
  // SQL.
  ASSERT_TRUE(db->Exec("INSERT INTO bill (user_id, app_id, total_fee, status) VALUES (?, ?, ?, ?)",
                       {int64_t{10086}, int64_t{925142839019}, int64_t{300}, int64_t{2}})
                  .ok());
  // The last value has a zero byte inside, so its length is passed; without it the string would
  // end after the first letter.
  const std::string hostile[] = {"' OR '1'='1", "1; DELETE FROM bill; --", "\\' OR 1=1 #",
                                 std::string("a\0b", 3)};
  for (const auto& h : hostile) {
    EXPECT_EQ(One(*db, "SELECT ? AS v", {h}), Value(h));
    // The row's user_id is 10086, which none of these values equals, whether compared as text or
    // by its leading digits. A count of 1 would mean that a value had changed the condition.
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM bill WHERE user_id = ?", {h}), Value(int64_t{0}));
  }
  // The row is still there, so the DELETE inside the second value was not run.
  EXPECT_EQ(Count(*db, "bill"), 1);
  // An unsigned integer and a double in one statement show that each argument is bound with its
  // own type: 1 + 2.5 is 3.5. Below, a monostate argument is bound as SQL NULL.
  EXPECT_EQ(One(*db, "SELECT ? + ?", {uint64_t{1}, 2.5}), Value(3.5));
  EXPECT_EQ(One(*db, "SELECT ? IS NULL", {std::monostate{}}), Value(int64_t{1}));

  // Two placeholders and one argument must give an error, not a run with a value left unset.
  auto mismatch = db->Query("SELECT ? AS a, ? AS b", {int64_t{1}});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "sql: expected 2 arguments, got 1");
}

TEST_F(EngineTest, FindGroupsAndOrders) {
  auto db = Open();
  // Users 1 and 2 pass the condition used below. User 3 has status 1, and user 4's bill is one
  // second before the start of 2024; both have the largest fee, so letting either through would
  // change the first row.
  const struct {
    int64_t user, fee, status;
    const char* at;
  } bills[] = {
      {1, 500, 2, "2024-01-02 10:00:00"}, {1, 700, 2, "2024-01-03 10:00:00"},
      {2, 5000, 2, "2024-01-05 10:00:00"}, {3, 9000, 1, "2024-01-05 10:00:00"},
      {4, 9000, 2, "2023-12-31 23:59:59"},
  };
  for (const auto& b : bills) {
    auto r = db->Exec(
        "INSERT INTO bill (user_id, app_id, total_fee, status, updated_at) VALUES (?, ?, ?, ?, ?)",
        {b.user, int64_t{925142839019}, b.fee, b.status, std::string(b.at)});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->RowsAffected, 1);
    EXPECT_GT(r->LastInsertId, 0);
  }
  // The fields are given by position: columns, table, condition, grouping and order. The order
  // refers to the alias tot_fee, and the condition's placeholder takes its value from the
  // arguments of Find.
  Select sel{"sum(total_fee) / 10 as tot_fee ,user_id,max(updated_at) as updated_at", "bill",
             "`status` = 2 and app_id = 925142839019 and updated_at >= ?", "user_id",
             "tot_fee desc"};
  auto rows = db->Find(sel, {std::string("2024-01-01 00:00:00")});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].Int("user_id"), 2);
  // User 2 has 5000 / 10 = 500 and user 1 has (500 + 700) / 10 = 120, so descending order puts
  // user 2 first. The division gives a decimal with a fraction, which Int must still read as a
  // whole number.
  EXPECT_EQ(*(*rows)[0].Int("tot_fee"), 500);
  EXPECT_EQ(*(*rows)[1].Int("user_id"), 1);
  EXPECT_EQ(*(*rows)[1].Int("tot_fee"), 120);
  // The result of max() must still read as a date-time, not just a plain column.
  EXPECT_TRUE((*rows)[1].Time("updated_at").ok());
}

TEST_F(EngineTest, UpdateSetsTheGivenColumnsOnly) {
  auto db = Open();
  ASSERT_TRUE(db->Exec("INSERT INTO wish (userid, login_date_count, recharge_date_count, "
                       "receive_date, receive50_date, fish_receive_count, fishbi_receive) VALUES "
                       "(1, 5, 6, '2024-01-01', '2024-01-02', '3', '4'), "
                       "(2, 0, 0, '0000-00-00', '0000-00-00', '', '')")
                  .ok());
  // The second inserted row already has these values, so the update changes data in the first row
  // alone while its condition matches both.
  const Columns reset = {{"login_date_count", int64_t{0}}, {"recharge_date_count", int64_t{0}},
                         {"receive_date", std::string("0000-00-00")},
                         {"receive50_date", std::string("0000-00-00")},
                         {"fish_receive_count", std::string()},
                         {"fishbi_receive", std::string()}};
  auto r = db->Update("wish", reset, "1=1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->RowsAffected, 2);  // rows matched, the one already at zero included
  auto rows = db->Query("SELECT * FROM wish WHERE userid = ?", {int64_t{1}});
  ASSERT_TRUE(rows.ok());
  const Row& row = rows->front();
  EXPECT_EQ(*row.Int("login_date_count"), 0);
  EXPECT_EQ(*row.Int("recharge_date_count"), 0);
  // The text '0000-00-00' written by the update comes back as the zero date-time.
  EXPECT_TRUE(row.Time("receive_date")->IsZero());
  EXPECT_EQ(*row.Text("fish_receive_count"), "");

  // With no columns there is nothing to set, so the call must give an error.
  auto empty = Open()->Update("wish", {}, "1=1");
  EXPECT_FALSE(empty.ok());
  // Error 1054 is the server's "unknown column"; its number must show in the error's text.
  auto bad = db->Update("wish", {{"no_such_column", int64_t{1}}}, "1=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("Error 1054"), std::string::npos) << bad.error().text();
}

// Server errors keep their texts and carry the server's number and the kind
// callers decide on.
TEST_F(EngineTest, ServerErrorsCarryTheirNumberAndKind) {
  auto db = Open();
  auto holder = Open();
  // The fixed id 7 makes a second run of the same text collide with the row inserted here, which
  // the duplicate key case relies on.
  const std::string insert =
      "INSERT INTO gift (id, userid, created_at, create_date) VALUES (7, 1, NOW(), '202501')";
  ASSERT_TRUE(db->Exec(insert).ok());
  // A statement that waits for a row lock held by another transaction.
  auto lock_wait = [&]() -> Error {
    // Two transactions on different engines are needed: lock takes row 7 first and keeps it, since
    // it does not commit, and waiter then asks for the same row.
    auto lock = holder->Begin();
    auto waiter = db->Begin();
    // The lambda returns an Error and so cannot use ASSERT; this text matches no expected prefix,
    // so the case fails visibly.
    if (!lock.ok() || !waiter.ok()) return Error("no transaction");
    EXPECT_TRUE(lock->Exec("UPDATE gift SET data_value = 1 WHERE id = 7").ok());
    // The shorter limit belongs to the session, so it is set inside the transaction that will
    // wait, on the same connection. InnoDB's default wait is 50 seconds.
    EXPECT_TRUE(waiter->Exec("SET SESSION innodb_lock_wait_timeout = 1").ok());
    Error err = waiter->Exec("UPDATE gift SET data_value = 2 WHERE id = 7").error();
    // A lock wait timeout by default undoes the statement but not its transaction, so waiter must
    // be ended too. An Error is true when it holds an error, so EXPECT_FALSE here means that the
    // rollback worked.
    EXPECT_FALSE(waiter->Rollback());
    EXPECT_FALSE(lock->Rollback());
    return err;
  };

  // Each case gives the start of the text, the server's number and the kind. A syntax error has no
  // kind of its own and stays kUnknown.
  const struct {
    const char* what;
    std::function<Error()> run;
    std::string text_starts;
    unsigned number;
    ErrorCode code;
  } cases[] = {
      {"duplicate key", [&] { return db->Exec(insert).error(); },
       "Error 1062 (23000): Duplicate entry '7'", 1062, ErrorCode::kAlreadyExists},
      {"unknown table", [&] { return db->Query("SELECT * FROM no_such_table").error(); },
       "Error 1146 (42S02): Table 'dbtest_engine.no_such_table' doesn't exist", 1146,
       ErrorCode::kNotFound},
      {"syntax", [&] { return db->Exec("SELEKT 1").error(); }, "Error 1064 (42000): ", 1064,
       ErrorCode::kUnknown},
      {"lock wait", lock_wait, "Error 1205 (HY000): Lock wait timeout exceeded", 1205,
       ErrorCode::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.run();
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means that the text begins with the prefix.
    EXPECT_EQ(err.text().rfind(c.text_starts, 0), 0u) << err.text();
    EXPECT_EQ(ServerErrorNumber(err), std::optional<unsigned>(c.number));
    EXPECT_EQ(err.code(), c.code) << ErrorCodeName(err.code());
  }
  // The number must come from what the error carries, not from its text, so a message that merely
  // looks like a server error has none.
  EXPECT_EQ(ServerErrorNumber(Error("Error 1213 (40001): not from the server")), std::nullopt);
}

// Two transactions that wait for each other's row: the server rolls one back
// as the deadlock's victim, which says so by its code, whatever its text.
TEST_F(EngineTest, ADeadlocksVictimIsADeadlock) {
  auto db = Open();
  for (int64_t id : {1, 2}) {
    ASSERT_TRUE(db->Exec("INSERT INTO gift (id, userid, created_at, create_date) "
                         "VALUES (?, 1, NOW(), '202501')",
                         {id})
                    .ok());
  }
  // The transactions hold separate connections. First a locks row 1 and b locks row 2; then each
  // asks for the other's row, which closes the circle.
  auto a = db->Begin();
  auto b = db->Begin();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string update = "UPDATE gift SET data_value = data_value + 1 WHERE id = ?";
  ASSERT_TRUE(a->Exec(update, {int64_t{1}}).ok());
  ASSERT_TRUE(b->Exec(update, {int64_t{2}}).ok());
  // The thread writes this result, so the test may read it only after the join below. It starts as
  // a success merely to have a value.
  Result<ExecResult> second_of_a = ExecResult{};
  std::thread waits([&] { second_of_a = a->Exec(update, {int64_t{2}}); });  // waits for b
  // b waits for a once a waits for b: one of them is rolled back.
  Result<ExecResult> second_of_b = Error("not run");
  // Despite its name this is a third engine, which watches the server's process list while a and b
  // are busy. Its own query starts with SELECT, so the LIKE pattern does not count it.
  auto a_waits = Open();
  // Waits until a's second update is seen running, for about 250 * 20 ms = 5 s, so that b's update
  // below comes after it. After that the test goes on in any case.
  for (int i = 0; i < 250; ++i) {
    auto rows = a_waits->Query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
        "WHERE DB = 'dbtest_engine' AND INFO LIKE 'UPDATE gift SET data_value%'");
    if (rows.ok() && *rows->front().Int("n") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If b is the victim, its rollback frees row 2 and a's update can finish. If a is, row 1 is
  // freed and b's update succeeds. The join below therefore does not wait forever on either path.
  second_of_b = b->Exec(update, {int64_t{1}});
  if (second_of_b.ok()) {
    EXPECT_FALSE(b->Commit());  // a was the victim: b goes on, and a's wait ends
  }
  waits.join();
  // Takes the error of the side that failed. The check after it, that exactly one side succeeded,
  // is what makes this choice meaningful.
  const Error victim = second_of_a.ok() ? second_of_b.error() : second_of_a.error();
  ASSERT_TRUE(second_of_a.ok() != second_of_b.ok())
      << "a: " << second_of_a.error().text() << ", b: " << second_of_b.error().text();
  EXPECT_EQ(victim.code(), ErrorCode::kDeadlock) << victim.text();
  EXPECT_EQ(ServerErrorNumber(victim), std::optional<unsigned>(1213));
  EXPECT_EQ(victim.text().rfind("Error 1213 (40001): Deadlock found", 0), 0u) << victim.text();
  (void)a->Rollback();
  (void)b->Rollback();
}

// A pool at its open limit makes a caller wait at most its wait limit (by
// default the connection's read limit): then the caller gets a clear error,
// and the transaction holding the connection goes on undisturbed.
TEST_F(EngineTest, AFullPoolEndsAWaitAtItsLimit) {
  // The pool takes its default wait limit from the read limit, so one second here also limits the
  // wait for a connection and keeps the test short.
  auto params = kShanghai;
  params["readTimeout"] = "1s";
  // With one connection allowed, the open transaction below uses up the whole pool.
  auto db = Open(params, 1, 1);
  auto held = db->Begin();
  ASSERT_TRUE(held.ok()) << held.error().text();
  // This is the text that Pool::Acquire builds: a limit of 1000 ms is a whole number of seconds
  // and so is written as 1s.
  const std::string want = "database dbtest_engine: no free connection within 1s (max_open 1)";
  std::string logged;
  const std::string out = ts::CaptureStdout([&] {
    auto begin = db->Begin();
    ASSERT_FALSE(begin.ok());
    EXPECT_EQ(begin.error().text(), want);
    EXPECT_EQ(begin.error().code(), ErrorCode::kTimeout);
    auto query = db->Query("SELECT 1");
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().text(), want);
  });
  // The log line names the statement that could not start. Its time is zero because the second
  // spent waiting for a connection is not counted as time in the statement.
  EXPECT_NE(out.find(want + " [0.000ms] [rows:0] BEGIN"), std::string::npos) << out;
  // Begin and Query each waited once and timed out once. WaitCount counts callers that had to
  // wait, not how often they woke.
  EXPECT_EQ(db->Stats().WaitTimeouts, 2);
  EXPECT_EQ(db->Stats().WaitCount, 2);
  // The holder was not disturbed, and its connection serves the next caller.
  EXPECT_TRUE(held->Exec("INSERT INTO gift (userid, created_at, create_date) "
                         "VALUES (5, NOW(), '202501')")
                  .ok());
  EXPECT_FALSE(held->Commit());
  EXPECT_EQ(Count(*db, "gift"), 1);
  // The same single connection served the transaction and, after its commit, the count.
  EXPECT_EQ(db->Stats().Open, 1);
}

TEST_F(EngineTest, TransactionsCommitRollBackAndEndOnce) {
  auto db = Open(kShanghai, 0, 0);
  const std::string insert =
      "INSERT INTO gift (userid, data_value, created_at, create_date, `before`, `after`) "
      "VALUES (?, 2500, '2025-01-01 00:00:00', '202501', 0, 2500)";
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE(tx->Exec(insert, {int64_t{1}}).ok());
    // The transaction sees its own uncommitted row, while the count through db below runs on
    // another connection and does not.
    EXPECT_EQ(*tx->Query("SELECT COUNT(*) AS n FROM gift")->front().Int("n"), 1);
    EXPECT_EQ(Count(*db, "gift"), 0);  // not visible outside before the commit
    EXPECT_FALSE(tx->Rollback());
    // A second ending is refused with a fixed text, so a caller can tell it from a failure of the
    // rollback itself.
    EXPECT_EQ(tx->Rollback().text(),
              "sql: transaction has already been committed or rolled back");
  }
  EXPECT_EQ(Count(*db, "gift"), 0);
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(insert, {int64_t{2}}).ok());
    EXPECT_FALSE(tx->Commit());
    // After the commit, neither a further statement nor a second commit is accepted. Here
    // EXPECT_TRUE on Commit means that it returned an error. The count of 1 below proves that user
    // 3's row was not written.
    EXPECT_FALSE(tx->Exec(insert, {int64_t{3}}).ok());
    EXPECT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count(*db, "gift"), 1);
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(insert, {int64_t{4}}).ok());
    // Dropped without an ending: rolled back.
  }
  EXPECT_EQ(Count(*db, "gift"), 1);
  // A failed statement inside leaves the transaction usable for its rollback.
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  // An unknown column makes the statement fail on the server, yet the rollback after it must
  // succeed.
  EXPECT_FALSE(tx->Exec("INSERT INTO gift (nope) VALUES (1)").ok());
  EXPECT_FALSE(tx->Rollback());
  // Open less idle connections is zero, so every ending above gave its connection back, including
  // the transaction that was dropped without one.
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST_F(EngineTest, StatementLogShowsEveryStatementAndNoPassword) {
  auto db = Open();
  ts::Server wrong = *server_;
  wrong.password = "wrong-password-x";
  // This must equal the line of the first Query below, which is three lines down. Adding or
  // removing a line between the two makes the check of lines[0] fail.
  const int line = __LINE__ + 3;
  const std::string out = ts::CaptureStdout([&] {
    (void)db->Ping();
    EXPECT_TRUE(db->Query("SELECT ? AS a", {std::string("v\"1")}).ok());
    // A quarter of a second is 250 ms, above the 200 ms from which the log marks a statement as
    // slow.
    EXPECT_TRUE(db->Query("SELECT SLEEP(0.25) AS s").ok());
    EXPECT_FALSE(db->Query("SELECT * FROM no_such_table").ok());
    // Opening an engine makes no connection yet, so the wrong password shows up at the first
    // query, and that failure is logged too.
    auto bad = ts::OpenEngine(wrong, "dbtest_engine");
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE((*bad)->Query("SELECT 1").ok());
  });
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  // Four queries give four lines; the Ping at the start adds none.
  ASSERT_EQ(lines.size(), 4u) << out;
  const std::string where = "db/engine_test.cpp:";
  EXPECT_NE(lines[0].find(where + std::to_string(line) + " ["), std::string::npos) << lines[0];
  // The log names the place of the caller, not a line inside the engine. Text arguments are quoted
  // and their inner quotes escaped, so v"1 is shown as "v\"1".
  EXPECT_NE(lines[0].find("ms] [rows:1] SELECT ? AS a [args: \"v\\\"1\"]"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" SLOW SQL >= 200ms ["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("[rows:1] SELECT SLEEP(0.25) AS s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Error 1146 (42S02): Table 'dbtest_engine.no_such_table' doesn't exist"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("Access denied for user"), std::string::npos) << lines[3];
  EXPECT_EQ(out.find(server_->password), std::string::npos);
  EXPECT_EQ(out.find("wrong-password-x"), std::string::npos);
}

TEST_F(EngineTest, ConnectionFailuresNeverShowThePassword) {
  ts::Server wrong = *server_;
  wrong.password = "wrong-password-x";
  // Nothing is expected to listen on port 1 of the local host, so the connection is refused at
  // once.
  ts::Server refused = *server_;
  refused.addr = "127.0.0.1:1";
  ts::Server nodb = *server_;
  // In the first and third case the server answered and refused, so its own number arrives. Number
  // 2002 comes from the client library, because no server was reached; that case is the one with
  // kNotSent.
  const struct {
    ts::Server server;
    const char* db;
    const char* want;
    unsigned number;
    ErrorCode code;  // a connection that could not be made sent no statement
  } cases[] = {
      {wrong, "dbtest_engine", "Access denied for user", 1045, ErrorCode::kUnknown},
      {refused, "dbtest_engine", "Can't connect", 2002, ErrorCode::kNotSent},
      {nodb, "no_such_db", "Unknown database 'no_such_db'", 1049, ErrorCode::kNotFound},
  };
  for (const auto& c : cases) {
    auto e = ts::OpenEngine(c.server, c.db);
    ASSERT_TRUE(e.ok());
    Error err = (*e)->Ping();
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    EXPECT_EQ(ServerErrorNumber(err), std::optional<unsigned>(c.number)) << err.text();
    EXPECT_EQ(err.code(), c.code) << err.text();
    EXPECT_EQ(err.text().find(server_->password), std::string::npos);
    EXPECT_EQ(err.text().find("wrong-password-x"), std::string::npos);
    // A failed connection must not keep its place in the pool: Acquire takes it off the count
    // again when opening fails.
    EXPECT_EQ((*e)->Stats().Open, 0);
  }
}

TEST_F(EngineTest, ReplacesConnectionsTheServerDropped) {
  // One idle connection is kept, so the next query would meet the very connection that is killed
  // here. The separate admin engine does the killing.
  auto db = Open(kShanghai, 0, 1);
  auto admin = Open();
  const Value first = One(*db, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(std::holds_alternative<uint64_t>(first) || std::holds_alternative<int64_t>(first));
  const std::string id = Describe(first);
  ASSERT_TRUE(admin->Exec("KILL " + id).ok());
  // The server closes the socket shortly after KILL; wait until it is gone.
  for (int i = 0; i < 100; ++i) {
    // KILL returns before the connection is gone, so the process list is asked up to 100 times, 50
    // ms apart, or about 5 s.
    if (One(*admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) ==
        Value(int64_t{0})) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The idle connection is found dead and replaced, so the query succeeds.
  const Value second = One(*db, "SELECT CONNECTION_ID()");
  // A different id shows that Acquire noticed the dead idle connection, discarded it and opened
  // another before sending the query. The dead one no longer counts as open.
  EXPECT_NE(Describe(second), id);
  EXPECT_EQ(db->Stats().Open, 1);

  // A connection lost in the middle of a statement is dropped, not kept.
  const std::string victim = Describe(One(*db, "SELECT CONNECTION_ID()"));
  // Kills the connection only after its SLEEP shows in the process list, or after about 100 * 20
  // ms = 2 s. Both fall within the five seconds of sleep.
  std::thread killer([&] {
    for (int i = 0; i < 100; ++i) {
      auto rows = admin->Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = " +
                               victim + " AND INFO LIKE 'SELECT SLEEP%'");
      if (rows.ok() && *rows->front().Int("n") == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)admin->Exec("KILL " + victim);
  });
  auto lost = db->Query("SELECT SLEEP(5) AS s");
  killer.join();
  // KILL interrupts the sleep: either an error, and the connection is gone at
  // once, or SLEEP's interrupted result 1 read before the server closed it.
  if (lost.ok()) {
    ASSERT_EQ(lost->size(), 1u);
    EXPECT_EQ(*lost->front().Int("s"), 1);
  } else {
    // The pool does not keep a broken connection, so none is left open until the next statement
    // needs one.
    EXPECT_EQ(db->Stats().Open, 0) << lost.error().text();
    // The server may have applied a statement whose connection was lost.
    EXPECT_EQ(lost.error().code(), ErrorCode::kMaybeSent) << lost.error().text();
    EXPECT_TRUE(ServerErrorNumber(lost.error()).has_value());
  }
  // Either way the next statement runs on a fresh connection.
  EXPECT_NE(Describe(One(*db, "SELECT CONNECTION_ID()")), victim);
  EXPECT_EQ(db->Stats().Open, 1);
}

// A connection keeps its prepared statements, writes and queries alike: each
// run of the same text must still bind its own values, a statement that
// failed must not spoil the next run, and a kept query that reads a table
// whose columns changed (added, then dropped) must see them. (A kept statement on a connection the
// server dropped: ReplacesConnectionsTheServerDropped.)
TEST_F(EngineTest, KeptStatementsBindAfreshAndFollowTheTable) {
  auto db = Open(kShanghai, 1, 1);  // one connection: every run meets its statements
  // Removes a table left over from a run that stopped early; SetUp does not empty this one.
  ASSERT_TRUE(db->Exec("DROP TABLE IF EXISTS probe").ok());
  ASSERT_TRUE(db->Exec("CREATE TABLE probe (id INT PRIMARY KEY, a INT)").ok());
  const std::string insert = "INSERT INTO probe (id, a) VALUES (?, ?)";
  const std::string update = "UPDATE probe SET a = a + ? WHERE id = ?";
  const std::string select = "SELECT * FROM probe WHERE id = ?";
  // Reads how many statements this session has prepared. The counter belongs to one connection, so
  // it is meaningful here because the pool has just one.
  auto prepares = [&] {
    return *db->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'")->front().Int("Value");
  };
  auto a_of = [&](int64_t id) -> int64_t {
    auto rows = db->Query(select, {id});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (!rows.ok() || rows->size() != 1) return -1;
    return *rows->front().Int("a");
  };

  // The steps build on each other and must run in this order, since later ones use the rows and
  // values left by earlier ones.
  const struct {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"new values each run",
       [&] {
         // Row i gets i * 10 and then 1 more, so the rows end as 11, 21 and 31. A value left from
         // the previous run would show as a wrong row or sum.
         for (int64_t i = 1; i <= 3; ++i) {
           ASSERT_TRUE(db->Exec(insert, {i, i * 10}).ok());
           ASSERT_TRUE(db->Exec(update, {int64_t{1}, i}).ok());
           EXPECT_EQ(a_of(i), i * 10 + 1);
         }
       }},
      {"a value of another type for the same placeholder",
       [&] {
         // The same placeholders now get text where they got integers before; the server converts
         // it, and row 2 becomes 21 + 5 = 26.
         ASSERT_TRUE(db->Exec(update, {std::string("5"), std::string("2")}).ok());
         EXPECT_EQ(a_of(2), 26);
       }},
      {"after a failed run",
       [&] {
         auto dup = db->Exec(insert, {int64_t{1}, int64_t{0}});
         ASSERT_FALSE(dup.ok());
         EXPECT_EQ(ServerErrorNumber(dup.error()), 1062u);
         ASSERT_TRUE(db->Exec(insert, {int64_t{4}, int64_t{40}}).ok());
         // Three rows from the first step and the one with id 4; the duplicate added none.
         EXPECT_EQ(Count(*db, "probe"), 4);
       }},
      {"after the table changed",
       [&] {
         ASSERT_TRUE(db->Exec("ALTER TABLE probe ADD COLUMN b INT NOT NULL DEFAULT 7").ok());
         ASSERT_TRUE(db->Exec(update, {int64_t{1}, int64_t{4}}).ok());
         auto rows = db->Query(select, {int64_t{4}});
         ASSERT_TRUE(rows.ok()) << rows.error().text();
         ASSERT_EQ(rows->size(), 1u);
         // SELECT * must now give id, a and the new column b, although the statement was first
         // prepared when there were two.
         EXPECT_EQ(rows->front().size(), 3u);
         EXPECT_EQ(*rows->front().Int("a"), 41);
         EXPECT_EQ(*rows->front().Int("b"), 7);
       }},
      {"a kept query after the table changed again",
       [&] {
         // Runs the kept query while column b still exists, so that the DROP below changes a table
         // it has just read.
         EXPECT_EQ(a_of(4), 41);
         ASSERT_TRUE(db->Exec("ALTER TABLE probe DROP COLUMN b").ok());
         auto rows = db->Query(select, {int64_t{4}});
         ASSERT_TRUE(rows.ok()) << rows.error().text();
         ASSERT_EQ(rows->size(), 1u);
         EXPECT_EQ(rows->front().size(), 2u);
         EXPECT_EQ(*rows->front().Int("a"), 41);
         ASSERT_TRUE(db->Exec(update, {int64_t{1}, int64_t{4}}).ok());
         EXPECT_EQ(a_of(4), 42) << "the connection is sound after the query was prepared again";
       }},
      {"kept, not prepared again",
       [&] {
         // Reading the counter may itself prepare a statement, so p1 - p0 measures that cost. If
         // it is 1, then p2 - p1 must also be 1: the three rounds between them added nothing.
         const int64_t p0 = prepares();
         const int64_t p1 = prepares();
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(db->Exec(update, {int64_t{1}, int64_t{3}}).ok());
           EXPECT_EQ(a_of(3), 32 + i);
         }
         const int64_t p2 = prepares();
         EXPECT_EQ((p2 - p1) - (p1 - p0), 0) << "the update or the query was prepared again";
         EXPECT_EQ(a_of(3), 34);
       }},
  };
  // A failed ASSERT in a step leaves just that step's lambda; the following steps still run and
  // may then fail because of it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
  }
  ASSERT_TRUE(db->Exec("DROP TABLE probe").ok());
}

}  // namespace
}  // namespace crontab::db
