// The fixture of the end-to-end tests that run the card gift: the fake
// configuration service and the VADI test peer in the test's process, the
// MariaDB server of the test fixtures (the "log" database), the service
// binary started in a temporary directory, optionally under libfaketime.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/models/gift_intent.h"
#include "pkg/db/db.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/peers/peers.h"
#include "testing/vadi/vadi_peer.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {

using fakes::VadiPeer;

// Goes both to the fake peer and, through Content, to the service's configuration, so the two
// sides agree on app and key. ExpectNoSecret also searches the output for the key.
inline constexpr char kApp[] = "crontab-e2e";
inline constexpr char kKey[] = "e2e-signing-key-0f3a";

// A test fills the tables, publishes Content to apollo_, and only then calls Start, since SetUp
// launches no service.
class GiftServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = peers::Load("mariadb");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = *db;
    ASSERT_GT(apollo_.Start(), 0);
    WriteAgolloJson(dir_, apollo_.Address());
    // This connection belongs to the test process. The service opens its own from the mysql_log
    // section of Content, to the same server.
    Error err = db::Init(
        peers::Addr(db_), db_.Get("user"), db_.Get("password"),
        {db::WithDB({"log"}), db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
    ASSERT_TRUE(err.ok()) << err.text();
  }
  void TearDown() override { db::Close(); }

  // `extra` is appended at the top level, so it must hold whole sections ending in a newline.
  // `wish` goes in unquoted, as a YAML boolean. The limit of 2500 equals the smallest amount the
  // payment helpers insert.
  std::string Content(int64_t vadiPort, const std::string& extra = "", const char* wish = "false") {
    return "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\nmysql_log:\n  addr: " +
           YamlQuote(peers::Addr(db_)) + "\n  user: " + YamlQuote(db_.Get("user")) +
           "\n  password: " + YamlQuote(db_.Get("password")) +
           "\n  db: log\n  max_open: 4\n  max_idle: 2\n" + "vadi:\n  app: " + YamlQuote(kApp) +
           "\n  key: " + YamlQuote(kKey) +
           "\n  addr: 127.0.0.1\n  port: " + std::to_string(vadiPort) +
           "\nlimit_give_card: 2500\nwish_config: " + wish + "\n" + extra;
  }

  std::unique_ptr<Process> Start(const std::string& fakeTime,
                                 std::map<std::string, std::string> env = {},
                                 const std::string& dir = "",
                                 const std::vector<std::string>& args = {}) {
    // merge keeps keys that are already present, so the caller's `env` wins over ServiceEnv.
    env.merge(ServiceEnv(fakeTime));
    std::vector<std::string> argv{CRONTAB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // SetUp prepared only dir_; a test passing another `dir` must first call WriteAgolloJson on
    // it. Starts that share a directory also share the ledger file kept there.
    return std::make_unique<Process>(argv, dir.empty() ? dir_ : dir, env);
  }

  // A failed ASSERT returns from this helper only; the test records the failure and goes on with
  // its next statement.
  static void Exec(const std::string& sql, db::Args args = {}) {
    auto log = db::Engine("log");
    ASSERT_TRUE(log.ok()) << log.error().text();
    auto res = (*log)->Exec(sql, std::move(args));
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().text();
  }

  // No gift rows and no gift intents of `month` (YYYYMM), whatever an earlier
  // run of the suite left.
  static void ClearGifts(const std::string& month) {
    // Comes first because the DELETE below needs the table to exist.
    Exec(models::GiftIntentDDL());
    Exec(std::string("DELETE FROM ") + models::kGiftIntentTable + " WHERE month = ?", {month});
    Exec("DELETE FROM log.receivecardlog WHERE create_date = ?", {month});
  }

  // December 2046's pay table with `users` paying 2500 + i cards each.
  void Payments(int64_t first, int users) {
    // With first = 47010000 and users = 3, users 47010000 to 47010002 pay 2500, 2501 and 2502. The
    // gift month to clear is the one after the payments, 204701.
    Exec(peers::CreatePayTableSQL(2046, 12));
    Exec("DELETE FROM log.pay_4612");
    ClearGifts("204701");
    for (int i = 0; i < users; ++i) {
      Exec("INSERT INTO log.pay_4612 (userid, dataid, data_value, status) VALUES (?, 258, ?, 2)",
           {first + i, int64_t{2500 + i}});
    }
  }

  // `month`'s pay table (YYMM) with `users` paying 2500 + i cards each, and
  // no gift rows of the month after it (`giftMonth`, YYYYMM).
  void MonthPayments(const std::string& yymm, const std::string& giftMonth, int64_t first,
                     int users) {
    // "4802" splits into 2000 + 48 and 2, while the table name keeps the four digits: pay_4802.
    Exec(peers::CreatePayTableSQL(2000 + std::stoi(yymm.substr(0, 2)), std::stoi(yymm.substr(2))));
    Exec("DELETE FROM log.pay_" + yymm);
    ClearGifts(giftMonth);
    for (int i = 0; i < users; ++i) {
      Exec("INSERT INTO log.pay_" + yymm +
               " (userid, dataid, data_value, status) VALUES (?, 258, ?, 2)",
           {first + i, int64_t{2500 + i}});
    }
  }

  std::vector<int64_t> GiftRows(const std::string& giftMonth) {
    auto log = db::Engine("log");
    if (!log.ok()) return {};
    // Sorted, so that tests can compare the result with an ascending list.
    auto rows = (*log)->Query(
        "SELECT userid FROM log.receivecardlog WHERE create_date = ? ORDER BY userid", {giftMonth});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const db::Row& r : *rows) out.push_back(*r.Int("userid"));
    }
    return out;
  }

  // Returns -1 when there is no row or the query fails, which keeps that apart from the 0 a reset
  // leaves.
  int64_t WishCount(int64_t user) {
    auto log = db::Engine("log");
    if (!log.ok()) return -1;
    auto rows =
        (*log)->Query("SELECT login_date_count FROM log.wish_user_log WHERE userid = ?", {user});
    if (!rows.ok() || rows->empty()) return -1;
    return *(*rows)[0].Int("login_date_count");
  }

  // Made for Content's `extra`. Tests pass different `db` numbers to keep their keys apart.
  std::string RedisSection(int db) {
    auto redis = peers::Load("redis");
    EXPECT_TRUE(redis.ok());
    return "redis5:\n  host: 127.0.0.1\n  port: " + (redis.ok() ? redis->Get("port") : "0") +
           "\n  pwd: \"\"\n  db: " + std::to_string(db) + "\n";
  }

  // Waits for `text` in the output, then stops the service: status 0.
  void StopAfter(Process& p, const std::string& text) {
    ASSERT_TRUE(p.WaitOutput(text, std::chrono::seconds(60))) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << p.Stdout();
    EXPECT_EQ(*status, 0);
    // Checked after the exit, so that output written while stopping is covered too.
    ExpectNoSecret(p);
  }

  // Tied to the month Payments prepares; after MonthPayments use GiftRows. It can be polled while
  // the service is still writing rows.
  std::vector<int64_t> LoggedUsers() {
    auto log = db::Engine("log");
    EXPECT_TRUE(log.ok()) << log.error().text();
    if (!log.ok()) return {};
    auto rows = (*log)->Query(
        "SELECT userid FROM log.receivecardlog WHERE create_date = '204701' ORDER BY userid");
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const db::Row& r : *rows) out.push_back(*r.Int("userid"));
    }
    return out;
  }

  void ExpectNoSecret(Process& p) {
    for (const std::string& text : {p.Stdout(), p.Stderr()}) {
      EXPECT_EQ(text.find(kKey), std::string::npos);
      EXPECT_EQ(text.find(db_.Get("password")), std::string::npos);
    }
  }

  peers::PeerEnv db_;
  testing::FakeApollo apollo_;
  VadiPeer peer_{kApp, kKey};
  TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  const std::string dir_ = tmp_.path();
};

}  // namespace crontab::e2e
