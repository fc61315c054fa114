// The registry against the real MariaDB peer: Init, Engine, Close, pool
// limits, and concurrent use while a reload files new engines.
//
// The registry is process-wide state: the tests run in the order written and
// each one sets up the registry it needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "pkg/db/db.h"
#include "testing/db/test_support.h"

namespace crontab::db {
namespace {

namespace ts = testsupport;
using std::chrono::milliseconds;

// Polls `cond` for up to 5 s.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

std::string EngineFailure(std::optional<std::string> name) {
  auto engine = name ? Engine(*name) : Engine();
  return engine.ok() ? "no failure" : engine.error().text();
}

// The engine the registry serves for `name` (the default database without
// one); null, with the failure reported, when it cannot.
std::shared_ptr<Database> Served(std::optional<std::string> name = std::nullopt) {
  auto engine = name ? Engine(*name) : Engine();
  EXPECT_TRUE(engine.ok()) << engine.error().text();
  return engine.ok() ? *engine : nullptr;
}

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = ts::LoadServer();
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = new ts::Server(*server);
    auto admin = ts::OpenEngine(*server_, "");
    ASSERT_TRUE(admin.ok());
    admin_ = new std::shared_ptr<Database>(*admin);
    for (const char* sql : {
             "CREATE DATABASE IF NOT EXISTS dbtest_registry",
             "CREATE DATABASE IF NOT EXISTS dbtest_lazy",
             "CREATE DATABASE IF NOT EXISTS dbtest_lazy2",
         }) {
      auto r = (*admin_)->Exec(sql);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }
  static void TearDownTestSuite() {
    Close();
    delete admin_;
    delete server_;
  }

  static Error InitWith(std::vector<Option> options, std::string password = "") {
    options.insert(options.begin(),
                   {WithParam("parseTime", "True"), TimeZone("Asia/Shanghai")});
    return Init(server_->addr, server_->user, password.empty() ? server_->password : password,
                options);
  }

  // Connections the server has open on `db` for the test login.
  static int64_t ServerConnections(const std::string& db) {
    auto rows = (*admin_)->Query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND USER = ?",
        {db, server_->user});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? *rows->front().Int("n") : -1;
  }

  static ts::Server* server_;
  static std::shared_ptr<Database>* admin_;
};
ts::Server* RegistryTest::server_ = nullptr;
std::shared_ptr<Database>* RegistryTest::admin_ = nullptr;

// Must stay the first test: nothing has called Init yet.
TEST_F(RegistryTest, NoDatabaseBeforeAnyInit) {
  EXPECT_EQ(EngineFailure(std::nullopt), "have not select any database");
  EXPECT_EQ(EngineFailure(""), "have not select any database");
}

TEST_F(RegistryTest, InitOpensEachNameWithItsOwnPool) {
  ASSERT_FALSE(InitWith({WithDB({"h5sdk", "log", "dbtest_registry"})}));
  auto h5sdk = Served("h5sdk");
  auto log = Served("log");
  auto reg = Served("dbtest_registry");
  EXPECT_NE(h5sdk, log);
  EXPECT_NE(log, reg);
  for (const auto& e : {h5sdk, log, reg}) {
    const PoolStats s = e->Stats();
    EXPECT_EQ(s.Open, 1) << e->Name();  // the connection of the ping, kept idle
    EXPECT_EQ(s.Idle, 1) << e->Name();
  }
  EXPECT_EQ(Served(), h5sdk);
  EXPECT_EQ(Served("log"), log);  // filed: the same engine again
  // Compared without printing: the text holds the password.
  EXPECT_TRUE(CurrentDSN("log") == server_->user + ":" + server_->password + "@tcp(" +
                                        server_->addr + ")/log?loc=Asia%2FShanghai&parseTime=True")
      << "the data source name of log differs from user:password@tcp(addr)/log?loc=...";

  // Date-time columns come back as Asia/Shanghai time.
  auto rows = log->Query("SELECT CAST('2024-01-25 08:00:00' AS DATETIME) AS t");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  const DateTime t = *rows->front().Time("t");
  EXPECT_EQ(t.zone, "Asia/Shanghai");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.instant.time_since_epoch()).count(),
            1706140800);
}

TEST_F(RegistryTest, DefaultIsTheFirstNameOfTheLastInitWithNames) {
  for (const char* name : {"h5sdk", "log", "dbtest_registry"}) {
    ASSERT_FALSE(InitWith({WithDB({name})}));
  }
  EXPECT_EQ(Served()->Name(), "dbtest_registry");
  ASSERT_FALSE(InitWith({WithDB({})}));  // no names: the default stays
  EXPECT_EQ(Served()->Name(), "dbtest_registry");
}

TEST_F(RegistryTest, PoolLimitsFollowTheOptions) {
  const struct {
    int64_t max_cons, max_idle, want_open, want_idle;
  } cases[] = {
      {0, 0, 0, 2},    // the pool's defaults: no open limit, two idle
      {-1, -5, 0, 2},
      {10, 4, 10, 4},
      {3, 5, 3, 3},    // idle never above a positive open limit
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(InitWith({WithMaxCons(c.max_cons), WithMaxIdle(c.max_idle),
                           WithDB({"dbtest_registry"})}));
    const PoolStats s = Served("dbtest_registry")->Stats();
    EXPECT_EQ(s.MaxOpen, c.want_open) << c.max_cons << "/" << c.max_idle;
    EXPECT_EQ(s.MaxIdle, c.want_idle) << c.max_cons << "/" << c.max_idle;
  }
  // What a later Init does not set keeps the value an earlier one left.
  ASSERT_FALSE(InitWith({WithMaxCons(7), WithMaxIdle(1), WithDB({"h5sdk"})}));
  ASSERT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
  const PoolStats s = Served("dbtest_registry")->Stats();
  EXPECT_EQ(s.MaxOpen, 7);
  EXPECT_EQ(s.MaxIdle, 1);
}

TEST_F(RegistryTest, LazyOpenUsesTheMostRecentSettings) {
  Close();
  ASSERT_FALSE(InitWith({WithMaxCons(3), WithDB({"h5sdk"})}));
  ASSERT_FALSE(Init(server_->addr, server_->user2, server_->password2,
                    {WithMaxCons(4), WithDB({"log"})}));
  auto lazy = Served("dbtest_lazy");
  EXPECT_EQ(lazy->Name(), "dbtest_lazy");
  EXPECT_EQ(lazy->Stats().MaxOpen, 4);
  auto who = lazy->Query("SELECT CURRENT_USER() AS u, DATABASE() AS d");
  ASSERT_TRUE(who.ok()) << who.error().text();
  EXPECT_EQ(*who->front().Text("u"), server_->user2 + "@127.0.0.1");
  EXPECT_EQ(*who->front().Text("d"), "dbtest_lazy");
  EXPECT_EQ(Served("dbtest_lazy"), lazy);  // now filed

  EXPECT_EQ(EngineFailure("no_such_db"), "not connected to the database named no_such_db");
}

TEST_F(RegistryTest, ASecondInitReplacesTheEngineAndTheOldOneClosesWhenLetGo) {
  ASSERT_FALSE(InitWith({WithMaxCons(0), WithMaxIdle(0), WithDB({"dbtest_registry"})}));
  auto old = Served("dbtest_registry");
  std::weak_ptr<Database> old_weak = old;
  ASSERT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
  auto fresh = Served("dbtest_registry");
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(old->Query("SELECT 1").ok());  // a holder keeps using the old engine
  EXPECT_EQ(ServerConnections("dbtest_registry"), 2);
  old.reset();
  EXPECT_TRUE(old_weak.expired());
  EXPECT_TRUE(Eventually([] { return ServerConnections("dbtest_registry") == 1; }));
}

// A failed Init empties the registry; an engine somebody holds (a gift
// between its call and its commit) keeps working and closes when let go.
TEST_F(RegistryTest, AFailedInitForgetsEveryEngineAndHoldersFinish) {
  ASSERT_FALSE(InitWith({WithDB({"h5sdk", "dbtest_registry"})}));
  auto before = Served("dbtest_registry");
  std::weak_ptr<Database> beforeWeak = before;
  Error err;
  {
    auto tx = before->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    err = InitWith({WithDB({"log"})}, "wrong-password-x");
    ASSERT_TRUE(err);
    EXPECT_TRUE(tx->Exec("SELECT 1").ok()) << "a transaction in flight goes on";
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_NE(err.text().find("Access denied"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("wrong-password-x"), std::string::npos);
  EXPECT_TRUE(before->Query("SELECT 1").ok());
  // The registry is empty and the current login is the wrong one.
  EXPECT_EQ(EngineFailure("h5sdk"), "not connected to the database named h5sdk");
  before.reset();
  EXPECT_TRUE(beforeWeak.expired());
  EXPECT_TRUE(Eventually([] { return ServerConnections("dbtest_registry") == 0; }));

  // A name that fails in the middle: the earlier ones are let go as well.
  // (Counted on a database of this suite's own: other tests running at the
  // same time use h5sdk with the same login.)
  err = InitWith({WithDB({"dbtest_lazy2", "no_such_db", "log"})});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Unknown database 'no_such_db'"), std::string::npos) << err.text();
  EXPECT_TRUE(Eventually([] { return ServerConnections("dbtest_lazy2") == 0; }));
}

// The registry's own texts stay as operators know them; the failure under
// them stays reachable as the cause, with the server's number and its kind.
TEST_F(RegistryTest, FailuresKeepTheServersNumberBehindTheirTexts) {
  const std::string at = "database log at " + server_->addr + ": ";
  const struct {
    const char* what;
    std::function<Error()> fail;
    std::string text_starts;
    unsigned number;
    ErrorCode code;
  } cases[] = {
      {"wrong password", [] { return InitWith({WithDB({"log"})}, "wrong-password-x"); },
       at + "Error 1045: Access denied", 1045, ErrorCode::kUnknown},
      {"unknown database in Init", [] { return InitWith({WithDB({"no_such_db"})}); },
       "database no_such_db at " + server_->addr + ": Error 1049: Unknown database", 1049,
       ErrorCode::kNotFound},
      {"unknown database opened lazily",
       [] {
         EXPECT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
         return Engine("no_such_db").error();
       },
       "not connected to the database named no_such_db", 1049, ErrorCode::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.fail();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.text_starts, 0), 0u) << err.text();
    EXPECT_EQ(ServerErrorNumber(err), std::optional<unsigned>(c.number));
    EXPECT_EQ(err.code(), c.code) << ErrorCodeName(err.code());
  }
  EXPECT_EQ(EngineFailure("no_such_db"), "not connected to the database named no_such_db");
}

// A registry of a test's own (as a job under test gets one) beside the
// process's: each keeps its own login, default database and engines.
TEST_F(RegistryTest, AnOwnRegistryLeavesTheProcessOneAlone) {
  Close();
  ASSERT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
  const auto process = Engines();
  {
    Registry own;
    ASSERT_FALSE(own.Init(server_->addr, server_->user2, server_->password2,
                          {WithMaxCons(2), WithDB({"dbtest_lazy"})}));
    auto mine = own.Engine();
    ASSERT_TRUE(mine.ok()) << mine.error().text();
    EXPECT_EQ((*mine)->Name(), "dbtest_lazy");
    EXPECT_EQ((*mine)->Stats().MaxOpen, 2);
    // A lazy open of the own registry uses its login, not the process's.
    auto lazy = own.Engine("dbtest_lazy2");
    ASSERT_TRUE(lazy.ok()) << lazy.error().text();
    auto who = (*lazy)->Query("SELECT CURRENT_USER() AS u");
    ASSERT_TRUE(who.ok()) << who.error().text();
    EXPECT_EQ(*who->front().Text("u"), server_->user2 + "@127.0.0.1");

    EXPECT_EQ(Served()->Name(), "dbtest_registry");
    EXPECT_EQ(Engines(), process);
    EXPECT_EQ(own.Engines().size(), 2u);
    own.Close();
    auto closed = (*mine)->Query("SELECT 1");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().text(), "sql: database is closed");
  }
  // The process's engines were not closed with the own registry's.
  EXPECT_TRUE(Served()->Query("SELECT 1").ok());
  EXPECT_EQ(Engines(), process);
}

// Adopt takes what an own registry opened as if its Init had run here:
// the same engines (not opened again), its login for lazy opens and its
// default database; the process's other engines stay; an own registry that
// opened nothing changes nothing.
TEST_F(RegistryTest, AdoptTakesTheOpenedEnginesAndSettings) {
  Close();
  ASSERT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
  auto kept = Served("dbtest_registry");
  {
    Registry nothing;
    DefaultRegistry().Adopt(nothing);
    EXPECT_EQ(Served(), kept) << "an empty registry changed the default database";
  }
  Registry opened;
  ASSERT_FALSE(opened.Init(server_->addr, server_->user2, server_->password2,
                           {WithMaxCons(2), WithDB({"dbtest_lazy"})}));
  auto engine = opened.Engine();
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  DefaultRegistry().Adopt(opened);
  EXPECT_TRUE(opened.Engines().empty());
  EXPECT_EQ(Served(), *engine) << "the adopted engine is the default one, not opened again";
  EXPECT_EQ(Served("dbtest_registry"), kept);
  auto lazy = Served("dbtest_lazy2");
  auto who = lazy->Query("SELECT CURRENT_USER() AS u");
  ASSERT_TRUE(who.ok()) << who.error().text();
  EXPECT_EQ(*who->front().Text("u"), server_->user2 + "@127.0.0.1");
  EXPECT_EQ(lazy->Stats().MaxOpen, 2);
  Close();
}

TEST_F(RegistryTest, MaxConsLimitsOpenConnectionsAndMakesCallersWait) {
  Close();
  ASSERT_FALSE(InitWith({WithMaxCons(2), WithMaxIdle(2), WithDB({"dbtest_registry"})}));
  auto e = Served("dbtest_registry");
  auto tx1 = e->Begin();
  auto tx2 = e->Begin();
  ASSERT_TRUE(tx1.ok() && tx2.ok());
  std::atomic<bool> third_done{false};
  std::thread third([&] {
    auto rows = e->Query("SELECT 3 AS n");  // waits for a connection
    EXPECT_TRUE(rows.ok());
    third_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return e->Stats().WaitCount >= 1; }));
  EXPECT_FALSE(third_done);
  EXPECT_EQ(e->Stats().Open, 2);
  EXPECT_EQ(ServerConnections("dbtest_registry"), 2);
  EXPECT_FALSE(tx1->Rollback());  // gives a connection back: the third goes on
  third.join();
  EXPECT_TRUE(third_done);
  EXPECT_FALSE(tx2->Commit());
  EXPECT_LE(e->Stats().Open, 2);
}

TEST_F(RegistryTest, CloseReleasesCallersWaitingForAConnection) {
  Close();
  ASSERT_FALSE(InitWith({WithMaxCons(1), WithMaxIdle(1), WithDB({"dbtest_registry"})}));
  auto e = Served("dbtest_registry");
  auto tx = e->Begin();
  ASSERT_TRUE(tx.ok());
  std::string waiter_error;
  std::thread waiter([&] {
    auto rows = e->Query("SELECT 1");
    waiter_error = rows.ok() ? "no error" : rows.error().text();
  });
  ASSERT_TRUE(Eventually([&] { return e->Stats().WaitCount >= 1; }));
  Close();
  waiter.join();
  EXPECT_EQ(waiter_error, "sql: database is closed");
  // The transaction's connection still ends its work, then is closed.
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(e->Stats().Open, 0);
}

TEST_F(RegistryTest, IdleConnectionsAreKeptUpToMaxIdle) {
  Close();
  ASSERT_FALSE(InitWith({WithMaxCons(0), WithMaxIdle(0), WithDB({"dbtest_registry"})}));
  auto e = Served("dbtest_registry");
  {
    std::vector<Tx> held;
    for (int i = 0; i < 5; ++i) {
      auto tx = e->Begin();
      ASSERT_TRUE(tx.ok()) << tx.error().text();
      held.push_back(std::move(tx).value());
    }
    EXPECT_EQ(e->Stats().Open, 5);
  }
  const PoolStats s = e->Stats();
  EXPECT_EQ(s.Open, 2);
  EXPECT_EQ(s.Idle, 2);
  EXPECT_TRUE(Eventually([] { return ServerConnections("dbtest_registry") == 2; }));
}

TEST_F(RegistryTest, ConcurrentLazyOpensFileOneEngine) {
  Close();
  ASSERT_FALSE(InitWith({WithDB({"dbtest_registry"})}));
  std::vector<std::shared_ptr<Database>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto e = Engine("dbtest_lazy2");
      if (e.ok()) got[i] = *e;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : got) EXPECT_EQ(e, Served("dbtest_lazy2"));
}

TEST_F(RegistryTest, EnginesServeJobsWhileReloadsReplaceThem) {
  Close();
  ASSERT_FALSE(InitWith({WithMaxCons(3), WithDB({"dbtest_registry"})}));
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> jobs;
  for (int j = 0; j < 4; ++j) {
    jobs.emplace_back([&, j] {
      for (int i = 0; i < 25 || !stop; ++i) {
        auto e = (i % 2 == 0) ? Engine() : Engine("dbtest_registry");
        if (!e.ok()) {
          ++failures;
        } else {
          auto rows = (*e)->Query("SELECT ? AS v", {int64_t{j * 1000 + i}});
          if (!rows.ok() || *rows->front().Int("v") != j * 1000 + i) ++failures;
          if (i % 5 == 0) {
            auto tx = (*e)->Begin();
            if (!tx.ok() || tx->Commit()) ++failures;
          }
        }
        if (i > 200) break;
      }
    });
  }
  for (int r = 0; r < 5; ++r) {
    EXPECT_FALSE(InitWith({WithMaxCons(3), WithDB({"dbtest_registry"})}));
  }
  stop = true;
  for (auto& t : jobs) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace crontab::db
