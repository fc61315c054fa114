// The monthly card gifts against the real MariaDB of the test fixtures and
// the VADI test peer on loopback, with the service clock set by each test.
// Every test works in a month of its own, so the pay tables of different
// tests never meet.
#include "api/card_gift.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/jobs.h"
#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "internal/models/card.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "pkg/log/log_capture.h"
#include "testing/peers/peers.h"
#include "testing/vadi/vadi_peer.h"

namespace crontab::api {
namespace {

using fakes::VadiPeer;
using Fault = VadiPeer::Fault;

constexpr char kApp[] = "crontab-test";
constexpr char kKey[] = "s3cret-signing-key";

ctime::Time local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ctime::Time::Date(y, mo, d, h, mi, s, 0, ctime::Zone::Local());
}

struct LogRow {
  int64_t userid = 0;
  int64_t data_value = 0;
  std::string created_at;
  std::string create_date;
  int64_t before = 0;
  int64_t after = 0;
  bool operator==(const LogRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LogRow& r) {
  return os << "{" << r.userid << " " << r.data_value << " " << r.created_at << " " << r.create_date
            << " " << r.before << " " << r.after << "}";
}

// Messages of the captured log lines at `level`.
std::vector<std::string> Messages(const log::LogCapture& capture, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(capture.Text());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("lv", "") == level) out.push_back(j.value("msg", ""));
  }
  return out;
}

bool Logged(const log::LogCapture& capture, const std::string& level, const std::string& part) {
  for (const std::string& m : Messages(capture, level)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// Connects the service's VADI instance to `peer` with short pauses.
void ConnectTo(VadiPeer& peer, std::chrono::milliseconds callTimeout = std::chrono::seconds(10)) {
  gsdk::Option o;
  o.IP = "127.0.0.1";
  o.Port = peer.Port();
  o.AppID = kApp;
  o.AuthKey = kKey;
  o.RetryInterval = 50;
  o.RetryCount = 40;
  gsdk::Connect(o);
  gsdk::DefaultInstance()->RPCClient().SetTimeout(callTimeout);
}

class CardGiftTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  void SetUp() override {
    ASSERT_TRUE(capture_.InitError().ok());
    auto db = peers::Load("mariadb");
    ASSERT_TRUE(db.ok()) << db.error().text();
    OpenLog(*db);
    ConnectTo(peer_);
    SetLimit(2500);
  }
  void TearDown() override {
    StopGifts(false);
    gsdk::SetDefaultInstance(nullptr);
    configs::SetConf(configs::EntityServer{});
    db::Close();
  }

  static void OpenLog(const peers::PeerEnv& db) {
    Error err = db::Init(
        peers::Addr(db), db.Get("user"), db.Get("password"),
        {db::WithDB({"log"}), db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
    ASSERT_TRUE(err.ok()) << err.text();
  }

  static void SetLimit(int64_t limit) {
    configs::EntityServer conf;
    conf.LimitGiveCard = limit;
    configs::SetConf(conf);
  }

  static void Exec(const std::string& sql, db::Args args = {}) {
    auto log = db::Engine("log");
    ASSERT_TRUE(log.ok()) << log.error().text();
    auto res = (*log)->Exec(sql, std::move(args));
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().text();
  }

  // A pay table for the month (empty, whatever an earlier run left).
  static void PayTable(int year, int month) {
    Exec(peers::CreatePayTableSQL(year, month));
    Exec("DELETE FROM " + Table(year, month));
  }
  static std::string Table(int year, int month) {
    char name[16];
    std::snprintf(name, sizeof name, "log.pay_%02d%02d", year % 100, month);
    return name;
  }
  static void Pay(int year, int month, int64_t user, int64_t dataValue, int64_t money = 0,
                  int64_t status = 2, int64_t dataid = 258) {
    Exec("INSERT INTO " + Table(year, month) +
             " (userid, dataid, data_value, money, status) VALUES (?, ?, ?, ?, ?)",
         {user, dataid, dataValue, money, status});
  }

  // The gift rows of users from..to, by user.
  static std::vector<LogRow> Rows(int64_t from, int64_t to) {
    auto log = db::Engine("log");
    EXPECT_TRUE(log.ok()) << log.error().text();
    if (!log.ok()) return {};
    auto rows = (*log)->Query(
        "SELECT userid, data_value, created_at, create_date, `before`, `after` "
        "FROM log.receivecardlog WHERE userid BETWEEN ? AND ? ORDER BY userid, id",
        {from, to});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<LogRow> out;
    if (!rows.ok()) return out;
    for (const db::Row& r : *rows) {
      auto at = r.Time("created_at");
      out.push_back(LogRow{*r.Int("userid"), *r.Int("data_value"), at.ok() ? at->String() : "?",
                           *r.Text("create_date"), *r.Int("before"), *r.Int("after")});
    }
    return out;
  }
  static void ClearRows(int64_t from, int64_t to) {
    Exec("DELETE FROM log.receivecardlog WHERE userid BETWEEN ? AND ?", {from, to});
  }

  log::LogCapture capture_;
  VadiPeer peer_{kApp, kKey};
};

TEST(PayTableNameTest, TheMonthBeforeTheRun) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const struct {
    ctime::Time at;
    const char* want;
  } cases[] = {
      {local(2024, 2, 1), "pay_2401"},
      {local(2025, 1, 1), "pay_2412"},
      {local(2024, 3, 27, 16, 50), "pay_2402"},
      {local(2100, 1, 1), "pay_9912"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::PayTableName(c.at), c.want) << c.at.String();
}

TEST(NaloCardsTest, Tiers) {
  const struct {
    int64_t yot, want;
  } cases[] = {{2099, 0}, {2100, 4200}, {4199, 4200}, {4200, 8400}, {1000000, 8400}, {-5, 0}};
  for (const auto& c : cases) EXPECT_EQ(NaloCards(c.yot), c.want) << c.yot;
}

// The first brand on 1 February: January's card purchases, summed per user,
// from 2500 on; the user's count before the gift comes from the service.
TEST_F(CardGiftTest, FirstBrandGivesTheSummedCardsAndLogsEachConfirmedGift) {
  const int64_t u = 41010000;
  ClearRows(u, u + 99);
  PayTable(2041, 1);
  Pay(2041, 1, u + 1, 1500);
  Pay(2041, 1, u + 1, 1000);  // 2500 in two payments: the least that qualifies
  Pay(2041, 1, u + 2, 3000);
  Pay(2041, 1, u + 3, 2499);
  Pay(2041, 1, u + 4, 5000, 0, /*status=*/1);
  Pay(2041, 1, u + 5, 5000, 0, 2, /*dataid=*/259);
  peer_.SetCards(u + 1, 100);
  clock::ScopedClock clockAt(local(2041, 2, 1, 0, 0, 5).ToSys());

  testing::internal::CaptureStdout();
  AtuoReceiveCard();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 2500, "2041-02-01 00:00:05", "204102", 100, 2600},
                                 {u + 2, 3000, "2041-02-01 00:00:05", "204102", 0, 3000}}));
  auto gifts = peer_.Gifts();
  ASSERT_EQ(gifts.size(), 2u);
  for (const auto& g : gifts) {
    EXPECT_EQ(g.op, "receivecard");
    EXPECT_EQ(g.data.size(), 1u);
    EXPECT_EQ(g.options, 0);
    EXPECT_TRUE(g.ext.empty());
    EXPECT_EQ(g.clientInfo, "");
  }
  EXPECT_EQ(gifts[0].data.at(258), 2500);
  EXPECT_EQ(peer_.Cards(u + 1), 2600);
  EXPECT_NE(out.find("receivecard " + std::to_string(u + 1) + " map[258:2500]\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(peer_.SignErrors().empty());
  auto info = Messages(capture_, "info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "开始跑赠卡啦");
  EXPECT_TRUE(Messages(capture_, "error").empty());
}

// January's run reads the previous December's table.
TEST_F(CardGiftTest, JanuaryReadsDecember) {
  const int64_t u = 42010000;
  ClearRows(u, u + 99);
  PayTable(2041, 12);
  Pay(2041, 12, u + 1, 2600);
  clock::ScopedClock clockAt(local(2042, 1, 1).ToSys());
  AtuoReceiveCard();
  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 2600, "2042-01-01 00:00:00", "204201", 0, 2600}}));
}

TEST_F(CardGiftTest, AnEmptyMonthLogsOnlyTheStartLine) {
  PayTable(2043, 1);
  clock::ScopedClock clockAt(local(2043, 2, 1).ToSys());
  AtuoReceiveCard();
  EXPECT_EQ(Messages(capture_, "info"), std::vector<std::string>{"开始跑赠卡啦"});
  EXPECT_TRUE(Messages(capture_, "error").empty());
  EXPECT_EQ(peer_.Calls("GetProp"), 0);
}

TEST_F(CardGiftTest, AMissingPayTableEndsTheJob) {
  Exec("DROP TABLE IF EXISTS log.pay_4302");
  clock::ScopedClock clockAt(local(2043, 3, 1).ToSys());
  AtuoReceiveCard();
  EXPECT_TRUE(Logged(capture_, "error", "FROM pay_4302 where `status`=2 and dataid=258  GROUP BY"));
  EXPECT_TRUE(Logged(capture_, "error", "AtuoReceiveCard"));
  EXPECT_EQ(peer_.Calls("GetProp"), 0);
}

// A registry that cannot serve "log" fails the query and each step with its
// error, logged as a failed statement's; nothing is given.
TEST_F(CardGiftTest, ARegistryThatCannotServeLogFailsTheQueryAndTheStep) {
  db::Close();
  (void)db::Init("127.0.0.1:1", "nobody", "x", {});  // a lazy open finds nobody listening
  clock::ScopedClock clockAt(local(2043, 3, 1).ToSys());
  AtuoReceiveCard();
  EXPECT_TRUE(Logged(capture_, "error", "AtuoReceiveCardnot connected to the database named log"));
  EXPECT_EQ(commGive(43030001, 2500), GiftOutcome::kFailed);
  EXPECT_TRUE(Logged(capture_, "error", "commGive43030001not connected to the database named log"));
  EXPECT_EQ(peer_.Calls("GetProp"), 0);
}

// The limit: less is refused before anything is given, equal is served.
TEST_F(CardGiftTest, LimitRefusesLessAndAcceptsEqual) {
  const int64_t u = 43040000;
  ClearRows(u, u + 99);
  PayTable(2043, 4);
  Pay(2043, 4, u + 1, 2800);
  Pay(2043, 4, u + 2, 3000);
  SetLimit(3000);
  clock::ScopedClock clockAt(local(2043, 5, 1).ToSys());
  AtuoReceiveCard();

  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 2, 3000, "2043-05-01 00:00:00", "204305", 0, 3000}}));
  ASSERT_EQ(peer_.Gifts().size(), 1u);
  EXPECT_EQ(peer_.Gifts()[0].user, u + 2);
  const std::string refusal = "未满足领取条件，还需充值200张才可领取,继续努力哦！";
  EXPECT_TRUE(Logged(capture_, "error", std::to_string(u + 1) + refusal));
  EXPECT_TRUE(Logged(capture_, "error", "commGive我报错了，快查日志"));

  // The method itself returns the refusal, without the user id.
  auto log = db::Engine("log");
  ASSERT_TRUE(log.ok()) << log.error().text();
  auto tx = (*log)->Begin();
  ASSERT_TRUE(tx.ok());
  ReceiveCardReq req;
  req.UserId = u + 1;
  req.Num = 2800;
  Error err = req.ReceiveCard(0, 2800, *tx);
  EXPECT_EQ(err.text(), refusal);
}

// Whatever one user's gift runs into, the job goes on with the next user,
// and only a confirmed gift leaves a row.
TEST_F(CardGiftTest, EachFaultLeavesNoRowWithoutAConfirmedGiftAndTheJobGoesOn) {
  const int64_t u = 43060000;
  ClearRows(u, u + 99);
  PayTable(2043, 6);
  const struct {
    const char* what;
    Fault op, prop;
    bool row;     // a gift row is written
    int applied;  // gifts the service applied
    int sent;     // OpDataX requests the service saw
    const char* logged;
  } cases[] = {
      {"refused", Fault::kRefuse, Fault::kNone, false, 0, 1, "commGiveOpDataX"},
      {"dropped after the gift", Fault::kCloseAfter, Fault::kNone, false, 1, 1, "unconfirmed:"},
      {"dropped before the gift", Fault::kCloseBefore, Fault::kNone, false, 0, 1, "unconfirmed:"},
      {"no answer", Fault::kNoReply, Fault::kNone, false, 1, 1, "unconfirmed: timeout"},
      {"service stopped once", Fault::kServiceStopped, Fault::kNone, true, 1, 2, nullptr},
      {"GetProp dropped", Fault::kNone, Fault::kCloseBefore, false, 0, 0, "commGiveGetProp"},
      {"GetProp refused", Fault::kNone, Fault::kRefuse, false, 0, 0, "commGiveGetProp"},
      {"served", Fault::kNone, Fault::kNone, true, 1, 1, nullptr},
  };
  ConnectTo(peer_, std::chrono::milliseconds(500));
  int64_t user = u;
  for (const auto& c : cases) {
    ++user;
    Pay(2043, 6, user, 2500 + (user - u));
    peer_.OnOpDataX(user, c.op, 1);
    peer_.OnGetProp(user, c.prop, 1);
  }
  clock::ScopedClock clockAt(local(2043, 7, 1).ToSys());
  AtuoReceiveCard();

  std::vector<LogRow> rows = Rows(u, u + 99);
  auto gifts = peer_.Gifts();
  user = u;
  for (const auto& c : cases) {
    ++user;
    SCOPED_TRACE(c.what);
    const bool hasRow =
        std::any_of(rows.begin(), rows.end(), [&](const LogRow& r) { return r.userid == user; });
    EXPECT_EQ(hasRow, c.row);
    EXPECT_EQ(std::count_if(gifts.begin(), gifts.end(),
                            [&](const VadiPeer::Gift& g) { return g.user == user; }),
              c.applied);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(capture_, "error", c.logged + std::string()));
    }
  }
  EXPECT_EQ(peer_.Calls("OpDataX"), [&] {
    int n = 0;
    for (const auto& c : cases) n += c.sent;
    return n;
  }());
  EXPECT_EQ(rows.size(), 2u);
}

// The service restarts under the job: the user whose call was cut gets
// nothing; the next user's call reconnects (while the service is still down
// for a while) and is served.
TEST_F(CardGiftTest, ServiceRestartDuringTheJob) {
  const int64_t u = 43080000;
  ClearRows(u, u + 99);
  PayTable(2043, 8);
  for (int i = 1; i <= 3; ++i) Pay(2043, 8, u + i, 2500);
  peer_.OnGetProp(u + 2, Fault::kHold, 1);
  clock::ScopedClock clockAt(local(2043, 9, 1).ToSys());
  std::thread job([] { AtuoReceiveCard(); });
  ASSERT_TRUE(peer_.WaitCalls("GetProp", 2));
  ASSERT_TRUE(peer_.server().WaitForRequests(3));  // u+2's GetProp is held
  peer_.server().Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  peer_.server().Start();
  job.join();

  auto rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].userid, u + 1);
  EXPECT_EQ(rows[1].userid, u + 3);
  EXPECT_TRUE(Logged(capture_, "error", "commGiveGetProp" + std::to_string(u + 2)));
  EXPECT_GE(peer_.server().ConnectionCount(), 2);
}

// A service that stops reading: each call ends at its time-out, no row is
// written, and the job still ends. (A request the service had already
// begun to read may still be answered; an OpDataX it reads only later is
// the unconfirmed case, logged as such.)
TEST_F(CardGiftTest, AServiceThatStopsReadingCannotHoldTheJob) {
  const int64_t u = 43100000;
  ClearRows(u, u + 99);
  PayTable(2043, 10);
  Pay(2043, 10, u + 1, 2500);
  Pay(2043, 10, u + 2, 2500);
  ConnectTo(peer_, std::chrono::milliseconds(300));
  peer_.server().PauseReading(true);
  clock::ScopedClock clockAt(local(2043, 11, 1).ToSys());
  AtuoReceiveCard();
  EXPECT_TRUE(Rows(u, u + 99).empty());
  peer_.server().PauseReading(false);
  EXPECT_TRUE(Logged(capture_, "error", "commGiveGetProp" + std::to_string(u + 2) + "timeout"));
}

// The second brand on the 27th: the summed money in hundredths, truncated,
// chooses the tier.
TEST_F(CardGiftTest, SecondBrandGivesTheTierAmount) {
  const int64_t u = 44030000;
  ClearRows(u, u + 99);
  PayTable(2044, 2);
  Pay(2044, 2, u + 1, 0, 419900);  // 4199   -> 4200 cards
  Pay(2044, 2, u + 2, 0, 420000);  // 4200   -> 8400 cards
  Pay(2044, 2, u + 3, 0, 209900);  // 2099   -> not delivered
  Pay(2044, 2, u + 4, 0, 209999);  // 2099.99 -> not delivered either
  Pay(2044, 2, u + 5, 0, 210050);  // 2100.5 -> 4200 cards
  SetLimit(4200);
  clock::ScopedClock clockAt(local(2044, 3, 27, 16, 50).ToSys());
  AtuoNaloReceiveCard();

  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 4200, "2044-03-27 16:50:00", "204403", 0, 4200},
                                 {u + 2, 8400, "2044-03-27 16:50:00", "204403", 0, 8400},
                                 {u + 5, 4200, "2044-03-27 16:50:00", "204403", 0, 4200}}));
  EXPECT_EQ(Messages(capture_, "info").front(), "nalo开始跑赠卡啦");

  // A limit above the lower tier refuses it with the shortfall.
  SetLimit(5000);
  EXPECT_EQ(commNaloGive(u + 6, 4200), GiftOutcome::kBelowLimit);
  EXPECT_TRUE(Logged(capture_, "error", std::to_string(u + 6) + "未满足领取条件，还需充值800张"));
  EXPECT_EQ(commNaloGive(u + 7, 8400), GiftOutcome::kGiven);
}

// A month's gift run twice, one run after the other and two at once (as two
// instances, a catch-up or a run by hand would): every user has one row and
// one gift at the service.
TEST_F(CardGiftTest, RunsOfOneMonthGiveEachUserOnce) {
  const struct {
    const char* what;
    int month;
    bool parallel;
  } cases[] = {{"one after the other", 2, false}, {"at once", 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t u = 46000000 + c.month * 10000;
    ClearRows(u, u + 99);
    PayTable(2046, c.month);
    for (int i = 1; i <= 6; ++i) Pay(2046, c.month, u + i, 2500 + i);
    const int callsBefore = peer_.Calls("OpDataX");
    clock::ScopedClock clockAt(local(2046, c.month + 1, 1).ToSys());
    if (c.parallel) {
      std::thread a([] { AtuoReceiveCard(); });
      std::thread b([] { AtuoReceiveCard(); });
      a.join();
      b.join();
    } else {
      AtuoReceiveCard();
      AtuoReceiveCard();
    }
    std::vector<LogRow> rows = Rows(u, u + 99);
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 1; i <= 6; ++i) {
      EXPECT_EQ(rows[i - 1].userid, u + i);
      EXPECT_EQ(rows[i - 1].data_value, 2500 + i);
    }
    EXPECT_EQ(peer_.Calls("OpDataX") - callsBefore, 6);
    EXPECT_TRUE(Logged(capture_, "info",
                       "already has the gift of 2046" + std::string(c.month + 1 < 10 ? "0" : "") +
                           std::to_string(c.month + 1) + ": skipped"));
  }
}

// Another run's uncommitted row holds the user past the lock wait: the step
// gives up without sending anything; once that run rolled back, the user is
// served.
TEST_F(CardGiftTest, ALockWaitThatTimesOutSendsNothing) {
  const int64_t u = 46100000;
  ClearRows(u, u + 99);
  clock::ScopedClock clockAt(local(2046, 10, 1).ToSys());
  auto other = (*db::Engine("log"))->Begin();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other
                  ->Exec("INSERT INTO log.receivecardlog (userid,data_value,created_at,"
                         "create_date,`before`,`after`) VALUES (?,2500,'2046-10-01 00:00:00',"
                         "'204610',0,2500)",
                         {u + 1})
                  .ok());
  SetGiftLockWait(std::chrono::seconds(1));
  EXPECT_EQ(commGive(u + 1, 2500), GiftOutcome::kFailed);
  SetGiftLockWait(std::chrono::seconds(20));
  EXPECT_EQ(peer_.Calls("OpDataX"), 0);
  EXPECT_TRUE(Logged(capture_, "error", "Lock wait timeout"));
  ASSERT_TRUE(other->Rollback().ok());
  EXPECT_EQ(commGive(u + 1, 2500), GiftOutcome::kGiven);
  EXPECT_EQ(Rows(u, u + 99).size(), 1u);
}

// A firing caught up or run by hand late gives for its own month: the pay
// table and create_date come from the firing, not the clock. A user not
// served fails the run.
TEST_F(CardGiftTest, AFiringGivesForItsOwnMonth) {
  const int64_t u = 46200000;
  ClearRows(u, u + 99);
  PayTable(2046, 11);
  Pay(2046, 11, u + 1, 2600);
  Pay(2046, 11, u + 2, 2700);
  clock::ScopedClock clockAt(local(2047, 3, 15, 9, 30).ToSys());
  EXPECT_FALSE(AtuoReceiveCard(local(2046, 12, 1)));
  std::vector<LogRow> rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (LogRow{u + 1, 2600, "2047-03-15 09:30:00", "204612", 0, 2600}));

  ClearRows(u + 2, u + 2);
  peer_.OnOpDataX(u + 2, Fault::kRefuse, 1);
  EXPECT_TRUE(AtuoReceiveCard(local(2046, 12, 1)));
  EXPECT_EQ(peer_.Calls("OpDataX"), 3);
}

TEST_F(CardGiftTest, WithoutAVadiServiceNoGiftIsMade) {
  const int64_t u = 44050000;
  ClearRows(u, u + 99);
  gsdk::SetDefaultInstance(nullptr);
  EXPECT_EQ(commGive(u + 1, 3000), GiftOutcome::kFailed);
  EXPECT_TRUE(Rows(u, u + 99).empty());
  EXPECT_TRUE(Logged(capture_, "error", "no VADI service configured"));
}

// Stopping: the gift whose OpDataX is in flight is answered and committed;
// no further user starts.
TEST_F(CardGiftTest, StopCommitsTheGiftInFlightAndStartsNoFurtherUser) {
  const int64_t u = 44060000;
  ClearRows(u, u + 99);
  PayTable(2044, 6);
  Pay(2044, 6, u + 1, 2500);
  Pay(2044, 6, u + 2, 2500);
  peer_.OnOpDataX(u + 1, Fault::kHold, 1);
  clock::ScopedClock clockAt(local(2044, 7, 1).ToSys());
  std::thread job([] { AtuoReceiveCard(); });
  ASSERT_TRUE(peer_.WaitCalls("OpDataX", 1));
  ASSERT_TRUE(peer_.server().WaitForRequests(2));
  StopGifts();
  EXPECT_FALSE(WaitGiftsIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_EQ(peer_.server().ReleaseHeld(), 1u);
  EXPECT_TRUE(WaitGiftsIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  job.join();
  auto rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].userid, u + 1);
  EXPECT_EQ(peer_.Calls("GetProp"), 1);
}

// Stopping before OpDataX was sent rolls the step back: nothing is given.
TEST_F(CardGiftTest, StopBeforeTheGiftRollsBack) {
  const int64_t u = 44080000;
  ClearRows(u, u + 99);
  PayTable(2044, 8);
  Pay(2044, 8, u + 1, 2500);
  peer_.OnGetProp(u + 1, Fault::kHold, 1);
  clock::ScopedClock clockAt(local(2044, 9, 1).ToSys());
  std::thread job([] { AtuoReceiveCard(); });
  ASSERT_TRUE(peer_.server().WaitForRequests(1));
  StopGifts();
  peer_.server().ReleaseHeld();
  job.join();
  EXPECT_TRUE(Rows(u, u + 99).empty());
  EXPECT_EQ(peer_.Calls("OpDataX"), 0);
  EXPECT_TRUE(Logged(capture_, "info", "the service is stopping"));
}

// A database server of this test's own, restarted while a gift is in
// flight: the confirmed gift whose commit was cut is reported with its whole
// row; the users after it are served on fresh connections.
TEST_F(CardGiftTest, DatabaseRestartDuringTheJob) {
  const std::string script =
      std::string(std::getenv("CRONTAB_SOURCE_DIR")) + "/testing/peers/mariadb.sh";
  const std::string state =
      std::filesystem::temp_directory_path() / ("crontab-gift-db-" + std::to_string(::getpid()));
  ASSERT_EQ(std::system((script + " start " + state + " >/dev/null").c_str()), 0);
  struct Cleanup {
    std::string cmd;
    ~Cleanup() { (void)std::system(cmd.c_str()); }
  } cleanup{script + " stop " + state + " >/dev/null"};
  auto own = peers::ParseEnv([&] {
    std::ifstream in(state + "/mariadb.env");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }());
  ASSERT_TRUE(own.ok());
  db::Close();
  OpenLog(*own);

  const int64_t u = 45010000;
  PayTable(2045, 1);
  for (int i = 1; i <= 3; ++i) Pay(2045, 1, u + i, 2500 + i);
  peer_.BeforeOpDataX(u + 2, [&] {
    ASSERT_EQ(std::system((script + " restart " + state + " >/dev/null").c_str()), 0);
  });
  clock::ScopedClock clockAt(local(2045, 2, 1).ToSys());
  AtuoReceiveCard();

  auto rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].userid, u + 1);
  EXPECT_EQ(rows[1].userid, u + 3);
  EXPECT_EQ(peer_.Gifts().size(), 3u);
  EXPECT_TRUE(Logged(capture_, "error", "the gift stands without its row"));
  EXPECT_TRUE(Logged(capture_, "error", std::to_string(u + 2)));
}

}  // namespace
}  // namespace crontab::api
