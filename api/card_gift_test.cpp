// The monthly card gifts against the real MariaDB of the test fixtures and
// the VADI test peer on loopback. Each run is handed a context built here:
// a registry of the test's own, a VADI instance of its own, a record, a
// manual clock and a stop source; no process global is touched. Every test
// works in a month of its own, so the pay tables of different tests never
// meet.
#include "api/card_gift.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "api/jobs.h"
#include "gsdkclient/gsdk.h"
#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"
#include "internal/models/card.h"
#include "internal/models/gift_intent.h"
#include "internal/runs/holder.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "testing/log/log_capture.h"
#include "testing/peers/db_faults.h"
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

// A VADI instance of the test's own on `peer`, with short pauses.
std::shared_ptr<gsdk::Instance> ConnectTo(
    VadiPeer& peer, std::chrono::milliseconds callTimeout = std::chrono::seconds(10)) {
  gsdk::Option o;
  o.IP = "127.0.0.1";
  o.Port = peer.Port();
  o.AppID = kApp;
  o.AuthKey = kKey;
  o.RetryInterval = 50;
  o.RetryCount = 40;
  auto in = gsdk::NewInstance(o);
  in->RPCClient().SetTimeout(callTimeout);
  return in;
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
    vadi_ = ConnectTo(peer_);
    SetLimit(2500);
  }

  void OpenLog(const peers::PeerEnv& db) {
    dbs_.Close();
    Error err = dbs_.Init(
        peers::Addr(db), db.Get("user"), db.Get("password"),
        {db::WithDB({"log"}), db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
    ASSERT_TRUE(err.ok()) << err.text();
  }

  void SetLimit(int64_t limit) { conf_.LimitGiveCard = limit; }
  void At(const ctime::Time& t) { clock_->Set(t.ToSys()); }

  // The context of one run, as the service would hand it.
  Context Ctx() const {
    Context ctx;
    ctx.conf = std::make_shared<const configs::EntityServer>(conf_);
    ctx.databases = &dbs_;
    ctx.vadi = vadi_;
    ctx.clock = clock_;
    ctx.stop = stop_.get_token();
    ctx.gifts = gifts_;
    return ctx;
  }
  Error Run() const {
    const Context ctx = Ctx();
    return AtuoReceiveCard(ctx, ctx.Now());
  }
  Error RunNalo() const {
    const Context ctx = Ctx();
    return AtuoNaloReceiveCard(ctx, ctx.Now());
  }

  void Exec(const std::string& sql, db::Args args = {}) {
    auto log = dbs_.Engine("log");
    ASSERT_TRUE(log.ok()) << log.error().text();
    auto res = (*log)->Exec(sql, std::move(args));
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().text();
  }

  // A pay table for the month (empty, whatever an earlier run left).
  void PayTable(int year, int month) {
    Exec(peers::CreatePayTableSQL(year, month));
    Exec("DELETE FROM " + Table(year, month));
  }
  static std::string Table(int year, int month) {
    char name[16];
    std::snprintf(name, sizeof name, "log.pay_%02d%02d", year % 100, month);
    return name;
  }
  void Pay(int year, int month, int64_t user, int64_t dataValue, int64_t money = 0,
           int64_t status = 2, int64_t dataid = 258) {
    Exec("INSERT INTO " + Table(year, month) +
             " (userid, dataid, data_value, money, status) VALUES (?, ?, ?, ?, ?)",
         {user, dataid, dataValue, money, status});
  }

  // The gift rows of users from..to, by user.
  std::vector<LogRow> Rows(int64_t from, int64_t to) {
    auto log = dbs_.Engine("log");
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
  void ClearIntents(int64_t from, int64_t to) {
    Exec(models::GiftIntentDDL());
    Exec(std::string("DELETE FROM ") + models::kGiftIntentTable + " WHERE userid BETWEEN ? AND ?",
         {from, to});
  }
  // A pending intent written by `holder`, as a run would have left it.
  void Intent(int64_t user, const std::string& month, int64_t cards, int64_t before,
              const std::string& holder) {
    Exec(models::GiftIntentDDL());
    Exec(std::string("INSERT INTO ") + models::kGiftIntentTable +
             " (userid, month, cards, count_before, state, holder) VALUES (?, ?, ?, ?, "
             "'pending', ?)",
         {user, month, cards, before, holder});
  }
  std::vector<int64_t> PendingUsers(int64_t from, int64_t to) {
    auto log = dbs_.Engine("log");
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return {};
    auto rows = (*log)->Query(std::string("SELECT userid FROM ") + models::kGiftIntentTable +
                                  " WHERE state = 'pending' AND userid BETWEEN ? AND ? "
                                  "ORDER BY userid",
                              {from, to});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const db::Row& r : *rows) out.push_back(*r.Int("userid"));
    }
    return out;
  }
  // The holder name of a process of this host that has ended.
  static std::string DeadHolder() {
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string self = runs::ProcessHolder();
    const std::string host = self.substr(0, self.find(':'));
    return host + ":" + std::to_string(child) + ":1/run";
  }
  // The holder name of a process of this host that runs until the test ends.
  std::string LiveHolder() {
    live_ = ::fork();
    if (live_ == 0) {
      ::pause();
      _exit(0);
    }
    const std::string self = runs::ProcessHolder();
    std::ifstream stat("/proc/" + std::to_string(live_) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return self.substr(0, self.find(':')) + ":" + std::to_string(live_) + ":" + field + "/run";
  }
  void TearDown() override {
    if (live_ > 0) {
      ::kill(live_, SIGKILL);
      ::waitpid(live_, nullptr, 0);
    }
  }

  void ClearRows(int64_t from, int64_t to) {
    ClearIntents(from, to);
    Exec("DELETE FROM log.receivecardlog WHERE userid BETWEEN ? AND ?", {from, to});
  }

  log::LogCapture capture_;
  VadiPeer peer_{kApp, kKey};
  mutable db::Registry dbs_;
  std::shared_ptr<gsdk::Instance> vadi_;
  configs::EntityServer conf_;
  std::shared_ptr<clock::ManualClock> clock_ =
      std::make_shared<clock::ManualClock>(local(2040, 1, 1).ToSys());
  std::stop_source stop_;
  GiftSettings gifts_{true, std::chrono::seconds(0)};  // settle at once
  pid_t live_ = -1;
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
  At(local(2041, 2, 1, 0, 0, 5));

  testing::internal::CaptureStdout();
  (void)Run();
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
  At(local(2042, 1, 1));
  (void)Run();
  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 2600, "2042-01-01 00:00:00", "204201", 0, 2600}}));
}

TEST_F(CardGiftTest, AnEmptyMonthLogsOnlyTheStartLine) {
  PayTable(2043, 1);
  At(local(2043, 2, 1));
  (void)Run();
  EXPECT_EQ(Messages(capture_, "info"), std::vector<std::string>{"开始跑赠卡啦"});
  EXPECT_TRUE(Messages(capture_, "error").empty());
  EXPECT_EQ(peer_.Calls("GetProp"), 0);
}

TEST_F(CardGiftTest, AMissingPayTableEndsTheJob) {
  Exec("DROP TABLE IF EXISTS log.pay_4302");
  At(local(2043, 3, 1));
  (void)Run();
  EXPECT_TRUE(Logged(capture_, "error", "FROM pay_4302 where `status`=2 and dataid=258  GROUP BY"));
  EXPECT_TRUE(Logged(capture_, "error", "AtuoReceiveCard"));
  EXPECT_EQ(peer_.Calls("GetProp"), 0);
}

// A registry that cannot serve "log" fails the query and each step with its
// error, logged as a failed statement's; nothing is given.
TEST_F(CardGiftTest, ARegistryThatCannotServeLogFailsTheQueryAndTheStep) {
  dbs_.Close();
  (void)dbs_.Init("127.0.0.1:1", "nobody", "x", {});  // a lazy open finds nobody listening
  At(local(2043, 3, 1));
  (void)Run();
  EXPECT_TRUE(Logged(capture_, "error", "AtuoReceiveCardnot connected to the database named log"));
  EXPECT_EQ(commGive(Ctx(), 43030001, 2500), GiftOutcome::kFailed);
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
  At(local(2043, 5, 1));
  (void)Run();

  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 2, 3000, "2043-05-01 00:00:00", "204305", 0, 3000}}));
  ASSERT_EQ(peer_.Gifts().size(), 1u);
  EXPECT_EQ(peer_.Gifts()[0].user, u + 2);
  const std::string refusal = "未满足领取条件，还需充值200张才可领取,继续努力哦！";
  EXPECT_TRUE(Logged(capture_, "error", std::to_string(u + 1) + refusal));
  EXPECT_TRUE(Logged(capture_, "error", "commGive我报错了，快查日志"));

  // The method itself returns the refusal, without the user id.
  auto log = dbs_.Engine("log");
  ASSERT_TRUE(log.ok()) << log.error().text();
  auto tx = (*log)->Begin();
  ASSERT_TRUE(tx.ok());
  ReceiveCardReq req;
  req.UserId = u + 1;
  req.Num = 2800;
  Error err = req.ReceiveCard(Ctx(), 0, 2800, *tx);
  EXPECT_EQ(err.text(), refusal);
}

// Whatever one user's gift runs into, the job goes on with the next user; a
// gift whose outcome the run does not know stays a pending intent, which the
// run settles at its end from the user's card count (or, with settlement
// off, leaves for the operator). Only a confirmed gift leaves a row, and no
// user is given twice.
TEST_F(CardGiftTest, EachFaultEndsWithOneGiftOrAPendingIntentAndTheJobGoesOn) {
  const struct {
    const char* what;
    Fault op, prop;
    bool row;         // a gift row is written (with settlement on)
    int applied;      // gifts the service applied (settlement on)
    int appliedOff;   // the same with settlement off
    int sent;         // OpDataX requests the service saw (settlement on)
    bool pending;     // with settlement off, the intent stays pending
    const char* logged;
  } cases[] = {
      {"refused", Fault::kRefuse, Fault::kNone, false, 0, 0, 1, false, "commGiveOpDataX"},
      {"dropped after the gift", Fault::kCloseAfter, Fault::kNone, true, 1, 1, 1, true,
       "unconfirmed:"},
      {"dropped before the gift", Fault::kCloseBefore, Fault::kNone, true, 1, 0, 2, true,
       "unconfirmed:"},
      // The service's own error after it applied the gift: whatever its text
      // says ("connection refused"), the gift is not sent again.
      {"an error answered after the gift", Fault::kErrorAfter, Fault::kNone, true, 1, 1, 1, true,
       "unconfirmed:"},
      {"no answer", Fault::kNoReply, Fault::kNone, true, 1, 1, 1, true, "unconfirmed: timeout"},
      {"service stopped once", Fault::kServiceStopped, Fault::kNone, true, 1, 1, 2, false,
       nullptr},
      {"GetProp dropped", Fault::kNone, Fault::kCloseBefore, false, 0, 0, 0, false,
       "commGiveGetProp"},
      {"GetProp refused", Fault::kNone, Fault::kRefuse, false, 0, 0, 0, false, "commGiveGetProp"},
      {"served", Fault::kNone, Fault::kNone, true, 1, 1, 1, false, nullptr},
  };
  vadi_ = ConnectTo(peer_, std::chrono::milliseconds(500));
  for (const bool settle : {true, false}) {
    SCOPED_TRACE(settle ? "settlement on" : "settlement off");
    const int month = settle ? 6 : 8;
    const int64_t u = 43000000 + month * 10000;
    ClearRows(u, u + 99);
    ClearIntents(u, u + 99);
    PayTable(2043, month);
    gifts_.autoSettle = settle;
    int64_t user = u;
    for (const auto& c : cases) {
      ++user;
      Pay(2043, month, user, 2500 + (user - u));
      peer_.OnOpDataX(user, c.op, 1);
      peer_.OnGetProp(user, c.prop, 1);
    }
    const int sentBefore = peer_.Calls("OpDataX");
    const size_t appliedBefore = peer_.Gifts().size();
    At(local(2043, month + 1, 1));
    EXPECT_TRUE(Run());  // users not served: the job fails

    std::vector<LogRow> rows = Rows(u, u + 99);
    auto gifts = peer_.Gifts();
    gifts.erase(gifts.begin(), gifts.begin() + appliedBefore);
    const auto pending = PendingUsers(u, u + 99);
    user = u;
    int sent = 0;
    for (const auto& c : cases) {
      ++user;
      SCOPED_TRACE(c.what);
      const bool hasRow =
          std::any_of(rows.begin(), rows.end(), [&](const LogRow& r) { return r.userid == user; });
      const bool isPending = std::count(pending.begin(), pending.end(), user) == 1;
      EXPECT_EQ(hasRow, settle ? c.row : c.row && !c.pending);
      EXPECT_EQ(isPending, !settle && c.pending);
      EXPECT_EQ(std::count_if(gifts.begin(), gifts.end(),
                              [&](const VadiPeer::Gift& g) { return g.user == user; }),
                settle ? c.applied : c.appliedOff);
      sent += settle || !c.pending ? c.sent : 1;
      if (c.logged != nullptr) {
        EXPECT_TRUE(Logged(capture_, "error", c.logged + std::string()));
      }
    }
    EXPECT_EQ(peer_.Calls("OpDataX") - sentBefore, sent);
  }
  EXPECT_TRUE(Logged(capture_, "warn", "settled as given: count "));
  EXPECT_TRUE(Logged(capture_, "warn", "settled as not given: count "));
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
  At(local(2043, 9, 1));
  std::thread job([this] { (void)Run(); });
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
  vadi_ = ConnectTo(peer_, std::chrono::milliseconds(300));
  peer_.server().PauseReading(true);
  At(local(2043, 11, 1));
  (void)Run();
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
  At(local(2044, 3, 27, 16, 50));
  (void)RunNalo();

  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 4200, "2044-03-27 16:50:00", "204403", 0, 4200},
                                 {u + 2, 8400, "2044-03-27 16:50:00", "204403", 0, 8400},
                                 {u + 5, 4200, "2044-03-27 16:50:00", "204403", 0, 4200}}));
  EXPECT_EQ(Messages(capture_, "info").front(), "nalo开始跑赠卡啦");

  // A limit above the lower tier refuses it with the shortfall.
  SetLimit(5000);
  EXPECT_EQ(commNaloGive(Ctx(), u + 6, 4200), GiftOutcome::kBelowLimit);
  EXPECT_TRUE(Logged(capture_, "error", std::to_string(u + 6) + "未满足领取条件，还需充值800张"));
  EXPECT_EQ(commNaloGive(Ctx(), u + 7, 8400), GiftOutcome::kGiven);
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
    ClearIntents(u, u + 99);
    PayTable(2046, c.month);
    for (int i = 1; i <= 6; ++i) Pay(2046, c.month, u + i, 2500 + i);
    const int callsBefore = peer_.Calls("OpDataX");
    At(local(2046, c.month + 1, 1));
    if (c.parallel) {
      std::thread a([this] { (void)Run(); });
      std::thread b([this] { (void)Run(); });
      a.join();
      b.join();
    } else {
      (void)Run();
      (void)Run();
    }
    std::vector<LogRow> rows = Rows(u, u + 99);
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 1; i <= 6; ++i) {
      EXPECT_EQ(rows[i - 1].userid, u + i);
      EXPECT_EQ(rows[i - 1].data_value, 2500 + i);
    }
    EXPECT_EQ(peer_.Calls("OpDataX") - callsBefore, 6);
    EXPECT_TRUE(PendingUsers(u, u + 99).empty());
    if (!c.parallel) {
      EXPECT_TRUE(Logged(capture_, "info",
                         "already has the gift of 2046" +
                             std::string(c.month + 1 < 10 ? "0" : "") +
                             std::to_string(c.month + 1) + ": skipped"));
    }
  }
}

// A pending intent of a run that is gone is settled from the user's card
// count: exactly the count before plus the cards settles it as given (the
// row comes from the intent, nothing is sent), exactly the count before as
// not given (the gift is then made), anything else leaves it pending for
// the operator, who settles it by hand either way. A live run's intent is
// left alone.
TEST_F(CardGiftTest, PendingIntentsAreSettledFromEvidenceOrLeftForTheOperator) {
  const int64_t u = 46100000;
  ClearRows(u, u + 99);
  ClearIntents(u, u + 99);
  PayTable(2046, 9);
  for (int i = 1; i <= 4; ++i) Pay(2046, 9, u + i, 3000);
  const std::string gone = DeadHolder();
  const std::string live = LiveHolder();
  Intent(u + 1, "204610", 3000, 100, gone);   // the service holds 100 + 3000
  Intent(u + 2, "204610", 3000, 100, gone);   // the service holds 100
  Intent(u + 3, "204610", 3000, 100, gone);   // the service holds 50: neither
  Intent(u + 4, "204610", 3000, 100, live);   // its run still goes on
  peer_.SetCards(u + 1, 3100);
  peer_.SetCards(u + 2, 100);
  peer_.SetCards(u + 3, 50);
  peer_.SetCards(u + 4, 100);
  At(local(2046, 10, 1, 0, 0, 7));
  const Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("1 of 4 users not served"), std::string::npos) << err.text();

  auto gifts = peer_.Gifts();
  ASSERT_EQ(gifts.size(), 1u);  // only the one known not to have been made
  EXPECT_EQ(gifts[0].user, u + 2);
  EXPECT_EQ(Rows(u, u + 99),
            (std::vector<LogRow>{{u + 1, 3000, "2046-10-01 00:00:07", "204610", 100, 3100},
                                 {u + 2, 3000, "2046-10-01 00:00:07", "204610", 100, 3100}}));
  EXPECT_EQ(PendingUsers(u, u + 99), (std::vector<int64_t>{u + 3, u + 4}));
  EXPECT_TRUE(Logged(capture_, "warn", "settled as given: count 3100, before 100, cards 3000"));
  EXPECT_TRUE(Logged(capture_, "warn", "settled as not given: count 100, before 100, cards 3000"));
  EXPECT_TRUE(Logged(capture_, "error", "fits neither outcome (count 50, before 100, cards 3000)"));
  EXPECT_TRUE(Logged(capture_, "info", "its run still goes on, not settled"));

  // The operator, by hand.
  const Context ctx = Ctx();
  auto listed = PendingIntents(ctx, "204610");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(SettleByHand(ctx, u + 3, "204610", /*given=*/true, "ops@test").text(), "");
  EXPECT_EQ(SettleByHand(ctx, u + 4, "204610", /*given=*/false, "ops@test").text(), "");
  EXPECT_EQ(SettleByHand(ctx, u + 4, "204610", false, "ops@test").code(), ErrorCode::kNotFound);
  EXPECT_EQ(SettleByHand(ctx, u + 1, "204610", true, "ops@test").code(), ErrorCode::kNotFound);
  EXPECT_TRUE(PendingUsers(u, u + 99).empty());
  EXPECT_EQ(Rows(u, u + 99).size(), 3u);
  EXPECT_TRUE(Logged(capture_, "warn", "settled as given by hand (ops@test)"));

  // With settlement off nothing is settled.
  ClearIntents(u, u + 99);
  Intent(u + 9, "204610", 3000, 100, gone);
  gifts_.autoSettle = false;
  const auto settled = SettlePending(Ctx(), "204610", "me");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].second, Settlement::kSkipped);
}

// Two runs of one month at once, under either isolation level: the unique
// key of the intents, not gap locks, keeps every user's gift single.
TEST_F(CardGiftTest, ConcurrentRunsGiveEachUserOnceUnderEitherIsolationLevel) {
  auto own = peers::OwnMariaDB::Start();
  ASSERT_TRUE(own.ok()) << own.error().text();
  OpenLog((*own)->env());
  for (const char* level : {"REPEATABLE-READ", "READ-COMMITTED"}) {
    SCOPED_TRACE(level);
    Exec(std::string("SET GLOBAL tx_isolation = '") + level + "'");
    dbs_.Close();
    OpenLog((*own)->env());
    auto log = dbs_.Engine("log");
    ASSERT_TRUE(log.ok());
    auto seen = (*log)->Query("SELECT @@tx_isolation AS level");
    ASSERT_TRUE(seen.ok());
    ASSERT_EQ(*(*seen)[0].Text("level"), level);
    const int64_t u = std::string(level) == "READ-COMMITTED" ? 46300000 : 46310000;
    PayTable(2046, 11);
    for (int i = 1; i <= 20; ++i) Pay(2046, 11, u + i, 2500 + i);
    const size_t before = peer_.Gifts().size();
    At(local(2046, 12, 1));
    std::thread a([this] { (void)Run(); });
    std::thread b([this] { (void)Run(); });
    a.join();
    b.join();
    auto gifts = peer_.Gifts();
    std::map<int64_t, int> per;
    for (size_t i = before; i < gifts.size(); ++i) ++per[gifts[i].user];
    EXPECT_EQ(per.size(), 20u);
    for (const auto& [user, n] : per) EXPECT_EQ(n, 1) << user;
    EXPECT_EQ(Rows(u, u + 99).size(), 20u);
    EXPECT_TRUE(PendingUsers(u, u + 99).empty());
    Exec("DELETE FROM " + Table(2046, 11));
  }
}

// A login without the right to create the intents' table: the job fails at
// its start with a clear error, before any user.
TEST_F(CardGiftTest, WithoutTheIntentTableTheJobFailsBeforeAnyUser) {
  auto own = peers::OwnMariaDB::Start();
  ASSERT_TRUE(own.ok()) << own.error().text();
  const auto& env = (*own)->env();
  ASSERT_TRUE((*own)
                  ->Root("CREATE USER 'nodll'@'127.0.0.1' IDENTIFIED BY 'pw-nodll'; "
                         "GRANT SELECT, INSERT, UPDATE, DELETE ON log.* TO 'nodll'@'127.0.0.1';")
                  .ok());
  OpenLog(env);
  PayTable(2046, 3);
  Pay(2046, 3, 46400001, 2600);
  dbs_.Close();
  ASSERT_TRUE(dbs_.Init(peers::Addr(env), "nodll", "pw-nodll",
                        {db::WithDB({"log"}), db::WithParam("parseTime", "True"),
                         db::TimeZone("Asia/Shanghai")})
                  .ok());
  At(local(2046, 4, 1));
  const Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("gift intents: table log.crontab_gift_intent is missing and cannot be "
                            "created"),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("docs/OPERATIONS.md"), std::string::npos);
  EXPECT_EQ(peer_.Calls("GetProp"), 0);

  // With the table made by the operator, the same login serves the users.
  OpenLog(env);
  Exec(models::GiftIntentDDL());
  dbs_.Close();
  ASSERT_TRUE(dbs_.Init(peers::Addr(env), "nodll", "pw-nodll",
                        {db::WithDB({"log"}), db::WithParam("parseTime", "True"),
                         db::TimeZone("Asia/Shanghai")})
                  .ok());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Rows(46400001, 46400001).size(), 1u);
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
  At(local(2047, 3, 15, 9, 30));
  EXPECT_FALSE(AtuoReceiveCard(Ctx(), local(2046, 12, 1)));
  std::vector<LogRow> rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (LogRow{u + 1, 2600, "2047-03-15 09:30:00", "204612", 0, 2600}));

  ClearRows(u + 2, u + 2);
  ClearIntents(u + 2, u + 2);
  peer_.OnOpDataX(u + 2, Fault::kRefuse, 1);
  EXPECT_TRUE(AtuoReceiveCard(Ctx(), local(2046, 12, 1)));
  EXPECT_EQ(peer_.Calls("OpDataX"), 3);
}

TEST_F(CardGiftTest, WithoutAVadiServiceNoGiftIsMade) {
  const int64_t u = 44050000;
  ClearRows(u, u + 99);
  vadi_ = nullptr;
  EXPECT_EQ(commGive(Ctx(), u + 1, 3000), GiftOutcome::kFailed);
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
  At(local(2044, 7, 1));
  auto job = std::async(std::launch::async, [this] { return Run(); });
  ASSERT_TRUE(peer_.WaitCalls("OpDataX", 1));
  ASSERT_TRUE(peer_.server().WaitForRequests(2));
  stop_.request_stop();
  EXPECT_EQ(job.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(peer_.server().ReleaseHeld(), 1u);
  EXPECT_EQ(job.get(), ErrGiftsStopped);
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
  At(local(2044, 9, 1));
  auto job = std::async(std::launch::async, [this] { return Run(); });
  ASSERT_TRUE(peer_.server().WaitForRequests(1));
  stop_.request_stop();
  peer_.server().ReleaseHeld();
  EXPECT_EQ(job.get(), ErrGiftsStopped);
  EXPECT_TRUE(Rows(u, u + 99).empty());
  EXPECT_EQ(peer_.Calls("OpDataX"), 0);
  EXPECT_TRUE(Logged(capture_, "info", "the service is stopping"));
}

// A database server of this test's own, restarted while a gift is in
// flight: the intent was committed before the gift left, and the gift's row
// is written on a fresh connection; every user is served once.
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
  OpenLog(*own);

  const int64_t u = 45010000;
  PayTable(2045, 1);
  for (int i = 1; i <= 3; ++i) Pay(2045, 1, u + i, 2500 + i);
  peer_.BeforeOpDataX(u + 2, [&] {
    ASSERT_EQ(std::system((script + " restart " + state + " >/dev/null").c_str()), 0);
  });
  At(local(2045, 2, 1));
  (void)Run();

  auto rows = Rows(u, u + 99);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].userid, u + 2);
  EXPECT_EQ(peer_.Gifts().size(), 3u);
  EXPECT_TRUE(PendingUsers(u, u + 99).empty());
}

// A commit that fails after the service confirmed the gift: the gift stands
// without its row, its intent stays pending and the line carries the row as
// SQL; the run's end settles it from the user's count once the database
// takes the row again, and a user is never given twice.
TEST_F(CardGiftTest, ACommitThatFailsAfterAConfirmedGiftIsSettledFromEvidence) {
  const int64_t u = 45020000;
  ClearRows(u, u + 99);
  PayTable(2045, 2);
  for (int i = 1; i <= 3; ++i) Pay(2045, 2, u + i, 2500 + i);
  // The row of u+2 cannot be written while the trigger is there.
  Exec("DROP TRIGGER IF EXISTS log.crontab_test_refuse_45020002");
  Exec("CREATE TRIGGER log.crontab_test_refuse_45020002 BEFORE INSERT ON log.receivecardlog "
       "FOR EACH ROW BEGIN IF NEW.userid = 45020002 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row refused by the test'; END IF; END");
  std::shared_ptr<void> drop(nullptr, [this](void*) {
    Exec("DROP TRIGGER IF EXISTS log.crontab_test_refuse_45020002");
  });
  At(local(2045, 3, 1));
  EXPECT_TRUE(Run());
  EXPECT_EQ(Rows(u, u + 99).size(), 2u);
  EXPECT_EQ(PendingUsers(u, u + 99), std::vector<int64_t>{u + 2});
  EXPECT_TRUE(Logged(capture_, "error", "the gift stands without its row"));
  EXPECT_TRUE(Logged(capture_, "error",
                     "INSERT INTO log.receivecardlog (userid,data_value,created_at,create_date,"
                     "`before`,`after`) VALUES (45020002,2502,'2045-03-01 00:00:00','204503',0,"
                     "2502);"));
  EXPECT_TRUE(Logged(capture_, "error", "but the row could not be written, it stays pending"));

  Exec("DROP TRIGGER IF EXISTS log.crontab_test_refuse_45020002");
  EXPECT_FALSE(Run());  // the start of the next run settles it
  EXPECT_EQ(Rows(u, u + 99).size(), 3u);
  EXPECT_TRUE(PendingUsers(u, u + 99).empty());
  EXPECT_EQ(peer_.Gifts().size(), 3u);
  EXPECT_TRUE(Logged(capture_, "warn", "settled as given: count 2502, before 0, cards 2502"));
}

}  // namespace
}  // namespace crontab::api
