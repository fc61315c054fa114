// The money rule under crashes: no crash, lost answer, second instance or
// isolation level gives a user a card gift twice or skips one silently.
//
// Every case runs the real binary (libfaketime starts its clock just before
// 00:00 on 1 January 2047, so the scheduled gift runs for real) against a
// MariaDB server of this test's own (its isolation level from
// CRONTAB_TEST_ISOLATION: one ctest entry per level), the Redis of the test
// fixtures and the VADI test peer, which logs every gift it applies. One
// user's gift meets a crash point; the topology decides who finishes:
//
//   crash points: the holder killed before the gift was applied; after it was
//     applied and before its answer; after the answer and before the commit
//     (its transaction waits on a row lock the test holds); during the commit
//     (the server blocks commits: BACKUP STAGE BLOCK_COMMIT); and an answer
//     lost without any crash;
//   topologies: one instance, restarted after the crash; two instances on one
//     Redis, the one that runs the firing killed and the other taking it
//     over; two instances without Redis, both running the firing.
//
// Then, for every user: at most one applied gift; every applied gift has
// exactly one row or a pending intent; every user without a pending intent
// got exactly one gift. Finally a run by hand settles what is left, after
// which every user has exactly one gift and one row.
//
// Beside the crashes, the orderly stops: every cause of a stop (the signals,
// the end of a run by hand) while the peer holds the answer to an applied
// gift; and a reload that cannot open the database at that moment, which is
// refused and stops nothing.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/gift_intent.h"
#include "pkg/db/db.h"
#include "pkg/redis/redis.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/peers/db_faults.h"
#include "testing/peers/peers.h"
#include "testing/vadi/vadi_peer.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

using fakes::VadiPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kApp[] = "crontab-crash";
constexpr char kKey[] = "crash-signing-key-77";
constexpr char kJustBefore[] = "2046-12-31 23:59:58";
constexpr char kMonth[] = "204701";
constexpr int kUsers = 4;
constexpr int64_t kFirst = 48000001;
constexpr int64_t kVictim = kFirst + 1;
constexpr std::chrono::seconds kGrace{20};
constexpr char kClaim[] = "crontab:claim:brivel:card-gift:204701010000";

enum class Crash { kBeforeApplied, kAppliedBeforeAnswer, kAnsweredBeforeCommit, kDuringCommit,
                   kLostAnswer };
enum class Topology { kRestarted, kTwoWithRedis, kTwoWithoutRedis };

struct Case {
  Crash crash;
  Topology topology;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  static const char* crash[] = {"BeforeApplied", "AppliedBeforeAnswer", "AnsweredBeforeCommit",
                                "DuringCommit", "LostAnswer"};
  static const char* topology[] = {"Restarted", "TwoWithRedis", "TwoWithoutRedis"};
  return std::string(crash[static_cast<int>(info.param.crash)]) + "_" +
         topology[static_cast<int>(info.param.topology)];
}

std::string Isolation() {
  const char* v = std::getenv("CRONTAB_TEST_ISOLATION");
  return v != nullptr && *v != '\0' ? v : "REPEATABLE-READ";
}

// The binary's instances against a MariaDB server of the test's own, the
// Redis of the fixtures, the VADI test peer and the fake configuration
// service; kUsers users are due the gift of January 2047.
class GiftProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto own = peers::OwnMariaDB::Start();
    ASSERT_TRUE(own.ok()) << own.error().text();
    own_ = std::move(*own).release();
    ASSERT_TRUE((*own_).Root("SET GLOBAL tx_isolation = '" + Isolation() + "';").ok());
    apollo_ = new testing::FakeApollo();
    ASSERT_GT(apollo_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete apollo_;
    delete own_;
  }

  void SetUp() override {
    ASSERT_FALSE(dbs_.Init(own_->Addr(), own_->env().Get("user"), own_->env().Get("password"),
                           {db::WithDB({"log"}), db::WithParam("parseTime", "True"),
                            db::TimeZone("Asia/Shanghai")}));
    auto seen = Log()->Query("SELECT @@tx_isolation AS level");
    ASSERT_TRUE(seen.ok());
    ASSERT_EQ(*(*seen)[0].Text("level"), Isolation());
    Exec(peers::CreatePayTableSQL(2046, 12));
    Exec("DELETE FROM log.pay_4612");
    Exec(models::GiftIntentDDL());
    Exec(std::string("DELETE FROM ") + models::kGiftIntentTable);
    Exec("DELETE FROM log.receivecardlog");
    for (int i = 0; i < kUsers; ++i) {
      Exec("INSERT INTO log.pay_4612 (userid, dataid, data_value, status) VALUES (?, 258, ?, 2)",
           {kFirst + i, int64_t{2500 + i}});
      peer_.SetCards(kFirst + i, 100 * (i + 1));
    }
    // One Redis database per isolation level: the two ctest entries run at
    // the same time.
    auto env = peers::Load("redis");
    ASSERT_TRUE(env.ok());
    redisPort_ = env->Get("port");
    redis::Options o;
    o.Addr = peers::Addr(*env);
    o.DB = RedisDB();
    redis_ = std::make_shared<redis::Client>(o);
    for (const char* key : {"crontab:ledger:brivel:card-gift",
                            kClaim,
                            "crontab:failed:brivel:card-gift:204701010000",
                            "crontab:ledger:brivel:wish-reset",
                            "crontab:claim:brivel:wish-reset:204701010000"}) {
      ASSERT_TRUE(redis_->Del(key).ok());
    }
  }

  static int RedisDB() { return Isolation() == "READ-COMMITTED" ? 15 : 14; }

  std::shared_ptr<db::Database> Log() {
    auto log = dbs_.Engine("log");
    EXPECT_TRUE(log.ok()) << log.error().text();
    return log.ok() ? *log : nullptr;
  }
  void Exec(const std::string& sql, db::Args args = {}) {
    auto res = Log()->Exec(sql, std::move(args));
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().text();
  }

  // The configuration; `dbAddr` replaces the server's address.
  std::string Content(bool withRedis, const std::string& dbAddr = "") {
    const auto& env = own_->env();
    std::string c = "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\nmysql_log:\n  addr: " +
                    YamlQuote(dbAddr.empty() ? own_->Addr() : dbAddr) + "\n  user: " + YamlQuote(env.Get("user")) +
                    "\n  password: " + YamlQuote(env.Get("password")) +
                    "\n  db: log\n  max_open: 4\n  max_idle: 2\nvadi:\n  app: " + YamlQuote(kApp) +
                    "\n  key: " + YamlQuote(kKey) + "\n  addr: 127.0.0.1\n  port: " +
                    std::to_string(peer_.Port()) + "\nlimit_give_card: 2500\nwish_config: false\n";
    if (withRedis) {
      c += "redis5:\n  host: 127.0.0.1\n  port: " + redisPort_ + "\n  pwd: \"\"\n  db: " +
           std::to_string(RedisDB()) + "\n";
    }
    return c;
  }

  // An instance in a directory of its own, its clock starting at `fakeTime`.
  Process& Instance(const std::string& fakeTime, std::vector<std::string> args = {},
                    const std::map<std::string, std::string>& extraEnv = {}) {
    dirs_.push_back(std::make_unique<TempDir>());
    WriteAgolloJson(dirs_.back()->path(), apollo_->Address());
    auto env = ServiceEnv(fakeTime);
    env["CRONTAB_CLAIM_LEASE_SECONDS"] = "3";
    env["CRONTAB_STOP_GRACE_SECONDS"] = std::to_string(kGrace.count());
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> argv{CRONTAB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    procs_.push_back(std::make_unique<Process>(argv, dirs_.back()->path(), env));
    return *procs_.back();
  }

  // The pid in the holder of the victim's intent ("host:pid:start/run").
  pid_t HolderPid() {
    auto rows = Log()->Query(std::string("SELECT holder FROM ") + models::kGiftIntentTable +
                                 " WHERE userid = ? AND month = ?",
                             {kVictim, std::string(kMonth)});
    if (!rows.ok() || rows->empty()) return -1;
    const std::string holder = *(*rows)[0].Text("holder");
    const std::string process = holder.substr(0, holder.find('/'));
    const size_t start = process.rfind(':');
    const size_t pid = process.rfind(':', start - 1);
    return static_cast<pid_t>(std::stol(process.substr(pid + 1, start - pid - 1)));
  }

  // Kills the instance that holds the victim's gift, at once.
  void KillHolder() {
    const pid_t pid = HolderPid();
    ASSERT_GT(pid, 0) << "no intent of the victim";
    for (auto& p : procs_) {
      if (p->pid() == pid) {
        p->Signal(SIGKILL);
        ASSERT_TRUE(p->Wait(seconds(10)).has_value());
        killed_ = p.get();
        return;
      }
    }
    FAIL() << "the holder " << pid << " is none of the test's instances";
  }

  // Waits until `ready` holds, or up to `limit`.
  template <typename F>
  static bool WaitFor(F ready, milliseconds limit = seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return ready();
  }

  int64_t Count(const std::string& sql, db::Args args = {}) {
    auto rows = Log()->Query(sql, std::move(args));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
    return rows.ok() && !rows->empty() ? *(*rows)[0].Int("n") : -1;
  }
  int64_t RowsOf(int64_t user) {
    return Count("SELECT COUNT(*) AS n FROM log.receivecardlog WHERE userid = ? AND create_date = ?",
                 {user, std::string(kMonth)});
  }
  bool Pending(int64_t user) {
    return Count(std::string("SELECT COUNT(*) AS n FROM ") + models::kGiftIntentTable +
                     " WHERE userid = ? AND month = ? AND state = 'pending'",
                 {user, std::string(kMonth)}) == 1;
  }
  int Applied(int64_t user) {
    int n = 0;
    for (const auto& g : peer_.Gifts()) n += g.user == user ? 1 : 0;
    return n;
  }

  // The money rule, for every user.
  void ExpectInvariants(bool settled) {
    for (int i = 0; i < kUsers; ++i) {
      const int64_t u = kFirst + i;
      SCOPED_TRACE("user " + std::to_string(u));
      const int applied = Applied(u);
      const int64_t rows = RowsOf(u);
      const bool pending = Pending(u);
      EXPECT_LE(applied, 1) << "given twice";
      EXPECT_LE(rows, 1) << "logged twice";
      if (applied == 1) {
        EXPECT_TRUE(rows == 1 || pending) << "a gift without its row or intent";
      }
      if (!pending) {
        EXPECT_EQ(applied, 1) << "skipped silently";
        EXPECT_EQ(rows, 1);
      }
      if (settled) {
        EXPECT_FALSE(pending);
      }
    }
  }

  void StopAll() {
    for (auto& p : procs_) {
      if (p->Running()) p->Signal(SIGTERM);
    }
    for (auto& p : procs_) {
      if (p.get() == killed_) continue;
      auto status = p->Wait(seconds(60));
      ASSERT_TRUE(status.has_value()) << p->Stdout() << p->Stderr();
    }
  }

  std::string Outputs() {
    std::string out;
    for (auto& p : procs_) out += "----\n" + p->Stdout() + p->Stderr();
    return out;
  }

  static peers::OwnMariaDB* own_;
  static testing::FakeApollo* apollo_;
  db::Registry dbs_;
  std::shared_ptr<redis::Client> redis_;
  std::string redisPort_;
  VadiPeer peer_{kApp, kKey};
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<Process>> procs_;
  Process* killed_ = nullptr;
};

peers::OwnMariaDB* GiftProcessTest::own_ = nullptr;
testing::FakeApollo* GiftProcessTest::apollo_ = nullptr;

class CrashTest : public GiftProcessTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CrashTest, EveryGiftAtMostOnceAndNoneSkippedSilently) {
  const Case c = GetParam();
  const bool withRedis = c.topology != Topology::kTwoWithoutRedis;
  apollo_->PublishContent("crontab.yaml", Content(withRedis));

  // The victim's OpDataX reaches the peer: the test gets hold of the moment.
  std::promise<void> arrivedP, goOnP;
  auto arrived = arrivedP.get_future();
  auto goOn = goOnP.get_future().share();
  std::atomic<bool> first{true};
  std::unique_ptr<Process> backup;  // the client holding the server's commits
  Result<db::Tx> lock = Error("no lock");
  peer_.BeforeOpDataX(kVictim, [&, goOn] {
    if (!first.exchange(false)) return;  // only the first gift of the victim meets the crash
    arrivedP.set_value();
    goOn.wait();
  });
  switch (c.crash) {
    case Crash::kBeforeApplied: peer_.OnOpDataX(kVictim, VadiPeer::Fault::kDrop, 1); break;
    case Crash::kAppliedBeforeAnswer: peer_.OnOpDataX(kVictim, VadiPeer::Fault::kHold, 1); break;
    case Crash::kLostAnswer: peer_.OnOpDataX(kVictim, VadiPeer::Fault::kCloseAfter, 1); break;
    default: break;
  }

  Instance(kJustBefore);
  if (c.topology != Topology::kRestarted) Instance(kJustBefore);
  ASSERT_EQ(arrived.wait_for(seconds(60)), std::future_status::ready) << Outputs();

  switch (c.crash) {
    case Crash::kBeforeApplied:
      KillHolder();  // the request is dropped, never applied
      goOnP.set_value();
      break;
    case Crash::kAppliedBeforeAnswer:
      goOnP.set_value();
      ASSERT_TRUE(WaitFor([&] { return Applied(kVictim) == 1; })) << Outputs();
      KillHolder();
      peer_.server().ReleaseHeld();
      break;
    case Crash::kAnsweredBeforeCommit:
      // The victim's intent row locked by the test: the service's settling
      // transaction waits on it after the answer came.
      lock = Log()->Begin();
      ASSERT_TRUE(lock.ok());
      ASSERT_TRUE(lock->Query(std::string("SELECT id FROM ") + models::kGiftIntentTable +
                                  " WHERE userid = ? AND month = ? FOR UPDATE",
                              {kVictim, std::string(kMonth)})
                      .ok());
      goOnP.set_value();
      ASSERT_TRUE(WaitFor([&] {
        return Count("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                     "WHERE INFO LIKE 'UPDATE log.crontab_gift_intent %'") > 0;
      })) << Outputs();
      KillHolder();
      ASSERT_FALSE(lock->Rollback());
      break;
    case Crash::kDuringCommit: {
      // Commits blocked on the server: the service's COMMIT waits.
      backup = std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/mariadb", "--no-defaults", "--unbuffered", "--batch",
                                   "--protocol=socket", "--socket=" + own_->env().Get("socket"),
                                   "-uroot", "-e",
                                   "BACKUP STAGE START; BACKUP STAGE BLOCK_COMMIT; "
                                   "SELECT 'blocked'; SELECT SLEEP(120);"},
          "/", std::map<std::string, std::string>{});
      ASSERT_TRUE(backup->WaitOutput("blocked", seconds(20))) << backup->Stderr();
      goOnP.set_value();
      ASSERT_TRUE(WaitFor([&] {
        return Count("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                     "WHERE INFO = 'COMMIT'") > 0;
      })) << Outputs();
      KillHolder();
      backup->Signal(SIGKILL);  // its connection closes: commits go on
      (void)backup->Wait(seconds(10));
      break;
    }
    case Crash::kLostAnswer:
      goOnP.set_value();
      break;
  }
  if (c.topology == Topology::kRestarted && killed_ != nullptr) {
    Instance("2047-01-01 00:00:05");  // the catch-up takes the firing up again
  }

  // What the survivors make of it.
  WaitFor(
      [&] {
        for (int i = 0; i < kUsers; ++i) {
          if (RowsOf(kFirst + i) != 1) return false;
        }
        return true;
      },
      seconds(45));
  StopAll();
  {
    SCOPED_TRACE("after the survivors");
    ExpectInvariants(/*settled=*/false);
  }

  // A run by hand settles what is left (its holder is gone) and serves the
  // users known not to have their gift.
  Process& byHand = Instance("2047-01-01 00:20:00", {"run", "card-gift", "--at", "2047-01-01 00:00",
                                                     "--force"});
  auto status = byHand.Wait(seconds(60));
  ASSERT_TRUE(status.has_value()) << byHand.Stdout() << byHand.Stderr();
  EXPECT_EQ(*status, 0) << byHand.Stdout() << byHand.Stderr();
  {
    SCOPED_TRACE("after the run by hand");
    ExpectInvariants(/*settled=*/true);
  }
  if (HasFailure()) ADD_FAILURE() << Outputs();
}

std::vector<Case> AllCases() {
  std::vector<Case> out;
  for (Crash crash : {Crash::kBeforeApplied, Crash::kAppliedBeforeAnswer,
                      Crash::kAnsweredBeforeCommit, Crash::kDuringCommit, Crash::kLostAnswer}) {
    for (Topology t :
         {Topology::kRestarted, Topology::kTwoWithRedis, Topology::kTwoWithoutRedis}) {
      out.push_back({crash, t});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, CrashTest, ::testing::ValuesIn(AllCases()), Name);

// Every way the process stops, while the peer holds the answer to a gift it
// applied: the gift is committed with its row, no user after it is served,
// the claim is given back and the process is gone within the grace period.
// The service takes SIGHUP and SIGQUIT as signals to note, not to stop on,
// and refuses a reload whose database cannot be opened: it serves everyone
// and stops on the SIGTERM that follows.
enum class Cause { kSignal, kReloadRefused, kEndOfRun };

struct StopCase {
  const char* name;
  bool byHand;  // `crontab run card-gift`, else the service's scheduled firing
  Cause cause;
  int sig;
  int status;
  bool stops;  // the cause stops the firing (else every user is served)
};

class StopTest : public GiftProcessTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, HeldGiftIsCommittedAndNothingFollows) {
  if (Isolation() != "REPEATABLE-READ") GTEST_SKIP() << "run once, at the default level";
  const StopCase c = GetParam();
  apollo_->PublishContent("crontab.yaml", Content(/*withRedis=*/true));
  peer_.OnOpDataX(kVictim, VadiPeer::Fault::kHold, 1);

  Process& p = c.byHand ? Instance("2047-01-01 00:20:00", {"run", "card-gift", "--at",
                                                            "2047-01-01 00:00"})
                        : Instance(kJustBefore);
  ASSERT_TRUE(WaitFor([&] { return Applied(kVictim) == 1; }, seconds(60))) << Outputs();
  const size_t appliedAtStop = peer_.Gifts().size();

  switch (c.cause) {
    case Cause::kSignal:
      ASSERT_TRUE(p.WaitSignalsBlocked({c.sig}));
      p.Signal(c.sig);
      break;
    case Cause::kReloadRefused:
      apollo_->PublishContent("crontab.yaml", Content(true, "127.0.0.1:1"));
      break;
    case Cause::kEndOfRun:
      break;
  }
  // The stop is under way (or, for a signal only noted, the line is out)
  // while the answer is still held.
  std::this_thread::sleep_for(milliseconds(500));
  const auto released = std::chrono::steady_clock::now();
  peer_.server().ReleaseHeld();

  if (!c.stops && !c.byHand) {
    ASSERT_TRUE(WaitFor([&] {
      for (int i = 0; i < kUsers; ++i) {
        if (RowsOf(kFirst + i) != 1) return false;
      }
      return true;
    })) << Outputs();
    EXPECT_TRUE(p.Running()) << Outputs();
    if (c.cause == Cause::kReloadRefused) {
      EXPECT_TRUE(p.WaitOutput("refused (mysql_log cannot be opened)")) << Outputs();
    }
    p.Signal(SIGTERM);
  }
  auto status = p.Wait(kGrace + seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running past the grace period\n" << Outputs();
  EXPECT_LT(std::chrono::steady_clock::now() - released, kGrace);
  EXPECT_EQ(*status, c.status) << Outputs();

  EXPECT_EQ(Applied(kVictim), 1);
  EXPECT_EQ(RowsOf(kVictim), 1) << "the confirmed gift is committed\n" << Outputs();
  EXPECT_FALSE(Pending(kVictim));
  if (c.stops) {
    EXPECT_EQ(peer_.Gifts().size(), appliedAtStop) << "a user served after the stop";
    auto claim = redis_->Get(kClaim);
    ASSERT_TRUE(claim.ok());
    EXPECT_FALSE(claim->has_value()) << "the claim outlives the process: " << **claim;
  } else {
    ExpectInvariants(/*settled=*/true);
    // A completed firing is in the ledger; its claim is no longer renewed
    // and lapses within its lease.
    EXPECT_TRUE(WaitFor([&] {
      auto claim = redis_->Get(kClaim);
      return claim.ok() && !claim->has_value();
    }, seconds(5)));
  }
  if (HasFailure()) ADD_FAILURE() << Outputs();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StopTest,
    ::testing::Values(
        StopCase{"ServiceSIGTERM", false, Cause::kSignal, SIGTERM, 0, true},
        StopCase{"ServiceSIGINT", false, Cause::kSignal, SIGINT, 0, true},
        StopCase{"ServiceSIGHUPNoted", false, Cause::kSignal, SIGHUP, 0, false},
        StopCase{"ServiceSIGQUITNoted", false, Cause::kSignal, SIGQUIT, 0, false},
        StopCase{"ServiceReloadRefused", false, Cause::kReloadRefused, 0, 0, false},
        StopCase{"ByHandSIGTERM", true, Cause::kSignal, SIGTERM, 1, true},
        StopCase{"ByHandSIGINT", true, Cause::kSignal, SIGINT, 1, true},
        StopCase{"ByHandSIGHUP", true, Cause::kSignal, SIGHUP, 1, true},
        StopCase{"ByHandSIGQUIT", true, Cause::kSignal, SIGQUIT, 1, true},
        StopCase{"ByHandEndOfRun", true, Cause::kEndOfRun, 0, 0, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

class OperatorTest : public GiftProcessTest {
 protected:
  void SetUp() override {
    GiftProcessTest::SetUp();
    if (Isolation() != "REPEATABLE-READ") GTEST_SKIP() << "run once, at the default level";
  }
};

// With the default lease of a minute, a firing whose instance died is taken
// over by the other within two minutes, without a restart, and the dead
// run's gift (its request lost, never applied) is settled and made.
TEST_F(OperatorTest, DeadInstanceTakenOverWithinTwoMinutes) {
  apollo_->PublishContent("crontab.yaml", Content(/*withRedis=*/true));
  std::promise<void> arrivedP;
  auto arrived = arrivedP.get_future();
  std::atomic<bool> first{true};
  peer_.BeforeOpDataX(kVictim, [&] {
    if (first.exchange(false)) arrivedP.set_value();
  });
  peer_.OnOpDataX(kVictim, VadiPeer::Fault::kDrop, 1);
  const std::map<std::string, std::string> defaultLease{{"CRONTAB_CLAIM_LEASE_SECONDS", "60"}};
  Instance(kJustBefore, {}, defaultLease);
  Instance(kJustBefore, {}, defaultLease);
  ASSERT_EQ(arrived.wait_for(seconds(60)), std::future_status::ready) << Outputs();
  KillHolder();
  const auto killed = std::chrono::steady_clock::now();
  const bool served = WaitFor(
      [&] {
        for (int i = 0; i < kUsers; ++i) {
          if (RowsOf(kFirst + i) != 1) return false;
        }
        return true;
      },
      seconds(120));
  const auto took = std::chrono::steady_clock::now() - killed;
  RecordProperty("takeover_seconds",
                 std::to_string(std::chrono::duration_cast<seconds>(took).count()));
  EXPECT_TRUE(served) << "not taken over within two minutes\n" << Outputs();
  StopAll();
  ExpectInvariants(/*settled=*/true);
}

// The operator's commands, run as the binary: the pending intents listed on
// standard output (the start-up's lines go to standard error), then settled
// by hand both ways.
TEST_F(OperatorTest, GiftsPendingAndSettle) {
  apollo_->PublishContent("crontab.yaml", Content(/*withRedis=*/false));
  for (int64_t u : {kVictim, kVictim + 1}) {
    models::GiftIntent in;
    in.UserId = u;
    in.Month = kMonth;
    in.Cards = 2501;
    in.Before = 200;
    in.Holder = "gone-host:1:1/run";
    ASSERT_TRUE(models::InsertGiftIntent(*Log(), in).ok());
  }
  auto run = [&](std::vector<std::string> args) {
    Process& p = Instance("", std::move(args));
    auto status = p.Wait(seconds(60));
    EXPECT_TRUE(status.has_value()) << p.Stdout() << p.Stderr();
    return std::make_pair(status.value_or(-1), p.Stdout());
  };

  auto [status, out] = run({"gifts", "pending", "--month", kMonth});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("USER", 0), 0u) << out;
  for (int64_t u : {kVictim, kVictim + 1}) {
    EXPECT_NE(out.find("\n" + std::to_string(u) + " "), std::string::npos) << out;
  }
  EXPECT_NE(out.find("gone-host:1:1/run"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "the header and two lines only\n"
                                                          << out;

  std::tie(status, out) =
      run({"gifts", "settle", std::to_string(kVictim), "--month", kMonth, "--given"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(RowsOf(kVictim), 1);
  EXPECT_FALSE(Pending(kVictim));

  std::tie(status, out) =
      run({"gifts", "settle", std::to_string(kVictim + 1), "--month", kMonth, "--not-given"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(RowsOf(kVictim + 1), 0);
  EXPECT_FALSE(Pending(kVictim + 1));

  std::tie(status, out) =
      run({"gifts", "settle", std::to_string(kVictim + 1), "--month", kMonth, "--given"});
  EXPECT_EQ(status, 1) << "nothing pending to settle";
  EXPECT_EQ(RowsOf(kVictim + 1), 0);

  std::tie(status, out) = run({"gifts", "pending"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace crontab::e2e
