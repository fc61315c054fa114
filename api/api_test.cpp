// The ranking report and the wish reset against the real MariaDB and SMTP
// servers of the test fixtures. Each run is handed a context built here (a
// registry, a record and a manual clock of the test's own); a few runs go
// through the forms without a context, on the process's default wiring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "api/fish_rank.h"
#include "api/jobs.h"
#include "api/retry.h"
#include "configs/configs.h"
#include "pkg/clock/clock.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "testing/log/log_capture.h"
#include "testing/mail/mail_check.h"
#include "testing/peers/peers.h"

namespace crontab::api {
namespace {

using mailcheck::Attachment;

TEST(RankingCSVTest, ThresholdDropsButNeverReorders) {
  std::vector<models::FishR> rows = {
      {{}, 7, 5001}, {{}, 8, 5000}, {{}, 9, 4999}, {{}, -3, 6000}, {{}, 10, 5002}};
  EXPECT_EQ(RankingCSV(rows, 5000), "用户ID,充值金额\r\n7,5001\r\n-3,6000\r\n10,5002\r\n");
  EXPECT_EQ(RankingCSV({}, 0), "用户ID,充值金额\r\n");
  EXPECT_EQ(RankingCSV({{{}, 1, -5}}, -10), "用户ID,充值金额\r\n1,-5\r\n");
}

// Enough rows of every width, the longest included, to fill the writer's
// buffer many times over.
TEST(RankingCSVTest, LargeReportHasEveryRowInOrder) {
  std::vector<models::FishR> rows;
  std::string want = "用户ID,充值金额\r\n";
  for (int64_t i = 0; i < 20000; ++i) {
    const int64_t id = i % 3 == 0 ? INT64_MIN + i : i * 1000003;
    const int64_t fee = i % 7 == 0 ? INT64_MAX - i : i * 37;
    rows.push_back({{}, id, fee});
    if (fee > 0) want += std::to_string(id) + "," + std::to_string(fee) + "\r\n";
  }
  EXPECT_EQ(RankingCSV(rows, 0), want);
}

// Log lines written while it lives, read back as JSON objects.
class LogCapture : public log::LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(InitError().ok()); }
  std::vector<nlohmann::json> Lines() const { return mailcheck::JsonLines(Text()); }
};

ctime::Time local(int y, int mo, int d, int h, int mi, int s) {
  return ctime::Time::Date(y, mo, d, h, mi, s, 0, ctime::Zone::Local());
}

class JobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  void SetUp() override {
    auto db = peers::Load("mariadb");
    ASSERT_TRUE(db.ok()) << db.error().text();
    auto smtp = peers::Load("smtp");
    ASSERT_TRUE(smtp.ok()) << smtp.error().text();
    mailDir_ = smtp->Get("mail_dir");
    setenv("CRONTAB_MAIL_CA_FILE", smtp->Get("ca_file").c_str(), 1);

    for (const char* name : {"h5sdk", "log"}) {
      Error err = dbs_.Init(
          peers::Addr(*db), db->Get("user"), db->Get("password"),
          {db::WithDB({name}), db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
      ASSERT_TRUE(err.ok()) << err.text();
    }
    conf_.Mail.User = smtp->Get("user");
    conf_.Mail.Pass = smtp->Get("password");
    conf_.Mail.Host = "localhost";
    conf_.Mail.Port = smtp->GetInt("starttls_port");
    conf_.FishSendMoney = 100;
    conf_.FishYesSendMoney = 50;
  }
  void TearDown() override { configs::SetConf(configs::EntityServer{}); }

  // The context of one run at `t`.
  Context Ctx(const ctime::Time& t) {
    clock_->Set(t.ToSys());
    Context ctx;
    ctx.conf = std::make_shared<const configs::EntityServer>(conf_);
    ctx.databases = &dbs_;
    ctx.mailer = tools::SmtpMailer();
    ctx.clock = clock_;
    return ctx;
  }
  Error Rank(bool monthly, const ctime::Time& t) {
    const Context ctx = Ctx(t);
    return FishRank(ctx, monthly, ctx.Now());
  }

  // Runs `job` on a thread of its own and walks the manual clock over every
  // pause it takes, calling `onPause` with the length of each (and where the
  // test may change the world); returns the job's result.
  Error WithPauses(const std::function<Error()>& job,
                   const std::function<void(std::chrono::seconds)>& onPause) {
    auto done = std::async(std::launch::async, job);
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!clock_->WaitForSleeperFor(std::chrono::milliseconds(10))) continue;
      const auto next = clock_->NextWake();
      if (!next) continue;
      // The test's hook runs before the job wakes.
      onPause(std::chrono::duration_cast<std::chrono::seconds>(*next - clock_->Now()));
      clock_->Set(*next);
    }
    return done.get();
  }

  // Bills of one test, told apart from other tests' rows by their users.
  void Bill(int64_t user, int64_t fee, const std::string& at, int status = 2,
            int64_t app = 925142839019) {
    auto h5sdk = dbs_.Engine("h5sdk");
    ASSERT_TRUE(h5sdk.ok()) << h5sdk.error().text();
    auto res = (*h5sdk)->Exec(
        "INSERT INTO t_diamond_bill (user_id, app_id, total_fee, status, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {user, app, fee, int64_t{status}, at});
    ASSERT_TRUE(res.ok()) << res.error().text();
  }

  nlohmann::json Mail(const std::string& to) {
    auto msg = mailcheck::FindMessage(mailDir_, to);
    EXPECT_TRUE(msg.ok()) << msg.error().text();
    return msg.ok() ? *msg : nlohmann::json();
  }

  configs::EntityServer conf_;
  std::string mailDir_;
  db::Registry dbs_;
  std::shared_ptr<clock::ManualClock> clock_ =
      std::make_shared<clock::ManualClock>(local(2031, 1, 1, 0, 0, 0).ToSys());
};

// The 1st of March: the report of February, whole days from the 1st
// 00:00:00 to the 28th 23:59:59, amounts in hundredths, truncated.
TEST_F(JobsTest, MonthlyReportCoversThePreviousMonth) {
  const int64_t u = 7100000;
  Bill(u + 1, 9000, "2031-02-01 00:00:00");
  Bill(u + 1, 999, "2031-02-28 23:59:59");  // 99.99 units: 90 + 9.99 -> 99
  Bill(u + 2, 5100, "2031-02-14 12:00:00");
  Bill(u + 3, 5000, "2031-02-14 12:00:00");   // equals the threshold: left out
  Bill(u + 4, 90000, "2031-01-31 23:59:59");  // January
  Bill(u + 5, 90000, "2031-03-01 00:00:00");  // March
  Bill(u + 6, 90000, "2031-02-10 00:00:00", /*status=*/1);
  Bill(u + 7, 90000, "2031-02-10 00:00:00", 2, /*app=*/1);
  conf_.FishRankMailTo = {"monthly@example.test", "finance@example.test"};

  LogCapture logs;
  EXPECT_FALSE(Rank(true, local(2031, 3, 1, 8, 0, 0)));

  auto msg = Mail("monthly@example.test");
  EXPECT_EQ(msg["subject"], "203102月捕鱼排行统计");
  std::string name;
  EXPECT_EQ(Attachment(msg, &name), "用户ID,充值金额\r\n7100001,99\r\n7100002,51\r\n");
  EXPECT_EQ(name, "20310301-fishranking.csv");
  EXPECT_EQ(msg["envelope"]["rcpt_tos"],
            nlohmann::json({"monthly@example.test", "finance@example.test"}));
  EXPECT_NE(logs.Text().find("我要执行月排行，就一次哦！！"), std::string::npos);
}

TEST_F(JobsTest, DailyReportFromThe20th) {
  const int64_t u = 7200000;
  Bill(u + 1, 1011, "2031-05-01 00:00:00");  // 101.1 units
  Bill(u + 2, 1000, "2031-05-19 00:00:00");  // 100: the threshold itself
  Bill(u + 3, 5000, "2031-04-30 23:59:59");  // April
  conf_.FishRankMailTo = {"daily19@example.test"};
  {
    LogCapture logs;
    EXPECT_FALSE(Rank(false, local(2031, 5, 19, 8, 0, 0)));
    EXPECT_EQ(logs.Text(), "");  // nothing logged, queried or sent on the 19th
  }
  EXPECT_FALSE(mailcheck::FindMessage(mailDir_, "daily19@example.test").ok());

  conf_.FishRankMailTo = {"daily20@example.test"};
  EXPECT_FALSE(Rank(false, local(2031, 5, 20, 8, 0, 0)));
  auto msg = Mail("daily20@example.test");
  EXPECT_EQ(msg["subject"], "20310520日8点之前捕鱼当月排行统计");
  std::string name;
  EXPECT_EQ(Attachment(msg, &name), "用户ID,充值金额\r\n7200001,101\r\n");
  EXPECT_EQ(name, "20310520-fishranking.csv");
}

// Through the form without a context: the process's record, registry and
// clock.
TEST_F(JobsTest, NewYearReportsDecemberOfThePreviousYear) {
  Bill(7300001, 100000, "2030-12-31 23:59:59");
  conf_.FishRankMailTo = {"newyear@example.test"};
  configs::SetConf(conf_);
  auto db = peers::Load("mariadb");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db::Init(peers::Addr(*db), db->Get("user"), db->Get("password"),
                       {db::WithDB({"h5sdk"}), db::WithParam("parseTime", "True"),
                        db::TimeZone("Asia/Shanghai")})
                  .ok());
  clock::ScopedClock clockAt(local(2031, 1, 1, 8, 0, 0).ToSys());
  FishRank(true);
  db::Close();
  auto msg = Mail("newyear@example.test");
  EXPECT_EQ(msg["subject"], "203012月捕鱼排行统计");
  std::string name;
  std::string csv = Attachment(msg, &name);
  EXPECT_NE(csv.find("7300001,1000\r\n"), std::string::npos) << csv;
}

// A firing that runs late (a catch-up, a run by hand) reports for its own
// time, whatever the clock says.
TEST_F(JobsTest, AFiringReportsForItsOwnTime) {
  Bill(7250001, 100000, "2031-06-30 23:59:59");
  Bill(7250002, 100000, "2031-07-01 00:00:00");
  conf_.FishRankMailTo = {"late@example.test"};
  const Context ctx = Ctx(local(2031, 8, 20, 13, 0, 0));
  EXPECT_FALSE(FishRank(ctx, false, local(2031, 8, 19, 8, 0, 0)));  // the 19th: nothing to do
  EXPECT_FALSE(mailcheck::FindMessage(mailDir_, "late@example.test").ok());
  EXPECT_FALSE(FishRank(ctx, true, local(2031, 7, 1, 8, 0, 0)));
  auto msg = Mail("late@example.test");
  EXPECT_EQ(msg["subject"], "203106月捕鱼排行统计");
  std::string name;
  EXPECT_EQ(Attachment(msg, &name), "用户ID,充值金额\r\n7250001,1000\r\n");
  EXPECT_EQ(name, "20310701-fishranking.csv");
}

TEST_F(JobsTest, FailedSendIsLoggedAndTheJobEnds) {
  conf_.Mail.Port = 1;  // nothing listens there
  conf_.FishRankMailTo = {"nobody@example.test"};
  LogCapture logs;
  EXPECT_TRUE(Rank(true, local(2031, 6, 1, 8, 0, 0)));
  // The mail part logs its failure at info, the job logs the same text as an
  // error; nothing else fails.
  std::vector<std::string> infos, errors;
  for (const auto& line : logs.Lines()) {
    (line.value("lv", "") == "error" ? errors : infos).push_back(line.value("msg", ""));
  }
  ASSERT_EQ(errors.size(), 1u) << logs.Text();
  EXPECT_EQ(errors[0].rfind("smtp: ", 0), 0u) << errors[0];
  EXPECT_NE(std::find(infos.begin(), infos.end(), errors[0]), infos.end()) << logs.Text();
}

// A database that stays away: each job tries again after every pause (5,
// 15, 30, 60, 120 s of the run's clock), then gives up with an error line.
// No report claims that nobody paid.
TEST_F(JobsTest, ADatabaseThatStaysAwayIsRetriedThenNoReportIsSent) {
  dbs_.Close();
  // The lazy open then uses a server where nothing listens.
  (void)dbs_.Init("127.0.0.1:1", "nobody", "x", {});
  conf_.FishRankMailTo = {"away@example.test"};
  conf_.WishConfig = true;
  LogCapture logs;
  const Context ctx = Ctx(local(2031, 6, 1, 8, 0, 0));
  std::vector<std::chrono::seconds> slept;
  auto pause = [&](std::chrono::seconds d) { slept.push_back(d); };
  EXPECT_TRUE(WithPauses([&] { return FishRank(ctx, true, local(2031, 6, 1, 8, 0, 0)); }, pause));
  EXPECT_TRUE(WithPauses([&] { return UserWish(ctx, local(2031, 6, 2, 0, 0, 0)); }, pause));

  using std::chrono::seconds;
  const std::vector<seconds> each = {seconds(5), seconds(15), seconds(30), seconds(60),
                                     seconds(120)};
  std::vector<seconds> both = each;
  both.insert(both.end(), each.begin(), each.end());
  EXPECT_EQ(slept, both);
  EXPECT_FALSE(mailcheck::FindMessage(mailDir_, "away@example.test").ok());
  std::vector<std::string> errors, warns;
  for (const auto& line : logs.Lines()) {
    if (line.value("lv", "") == "error") errors.push_back(line.value("msg", ""));
    if (line.value("lv", "") == "warn") warns.push_back(line.value("msg", ""));
  }
  ASSERT_EQ(warns.size(), 10u) << logs.Text();
  EXPECT_EQ(warns[0].rfind("FishTRanking: attempt 1 of 6 failed, again in 5 s:", 0), 0u)
      << warns[0];
  ASSERT_EQ(errors.size(), 2u) << logs.Text();
  EXPECT_EQ(errors[0].rfind("FishRank: no report sent, the ranking query failed:", 0), 0u);
  EXPECT_EQ(errors[1].rfind("UserWish: the wish data was not reset:", 0), 0u);
}

// A database restarted at the report's hour: the retry after it came back
// finds the ranking, and the report goes out once.
TEST_F(JobsTest, ReportGoesOutOnceTheDatabaseIsBack) {
  const std::string script =
      std::string(std::getenv("CRONTAB_SOURCE_DIR")) + "/testing/peers/mariadb.sh";
  const std::string state = "/tmp/crontab-rank-db-" + std::to_string(::getpid());
  ASSERT_EQ(std::system((script + " start " + state + " >/dev/null").c_str()), 0);
  struct Cleanup {
    std::string cmd;
    ~Cleanup() { (void)std::system(cmd.c_str()); }
  } cleanup{script + " stop " + state + " >/dev/null"};
  std::ifstream envFile(state + "/mariadb.env");
  std::stringstream text;
  text << envFile.rdbuf();
  auto own = peers::ParseEnv(text.str());
  ASSERT_TRUE(own.ok());
  dbs_.Close();
  ASSERT_TRUE(dbs_.Init(peers::Addr(*own), own->Get("user"), own->Get("password"),
                        {db::WithDB({"h5sdk"}), db::WithParam("parseTime", "True"),
                         db::TimeZone("Asia/Shanghai")})
                  .ok());
  Bill(7500001, 600000, "2031-06-15 12:00:00");
  ASSERT_EQ(std::system((script + " down " + state).c_str()), 0);

  conf_.FishRankMailTo = {"back@example.test"};
  int pauses = 0;
  EXPECT_FALSE(WithPauses([&] { return Rank(true, local(2031, 7, 1, 8, 0, 0)); },
                          [&](std::chrono::seconds) {
                            if (++pauses == 1) {
                              ASSERT_EQ(std::system((script + " up " + state).c_str()), 0);
                            }
                          }));
  EXPECT_EQ(pauses, 1);
  auto msg = Mail("back@example.test");
  EXPECT_EQ(Attachment(msg), "用户ID,充值金额\r\n7500001,6000\r\n");
}

TEST_F(JobsTest, WishResetFollowsTheSwitch) {
  auto engine = dbs_.Engine("log");
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  std::shared_ptr<db::Database> log = *engine;
  const int64_t u = 7400001;
  auto ins = log->Exec(
      "INSERT INTO wish_user_log (userid, login_date_count, recharge_date_count, receive_date, "
      "receive50_date, fish_receive_count, fishbi_receive) VALUES (?, 3, 4, '2031-01-02', "
      "'2031-01-03', 'a', 'b') ON DUPLICATE KEY UPDATE login_date_count = 3",
      {u});
  ASSERT_TRUE(ins.ok()) << ins.error().text();
  auto count = [&] {
    auto rows = log->Query("SELECT login_date_count FROM wish_user_log WHERE userid = ?", {u});
    EXPECT_TRUE(rows.ok());
    return rows.ok() && !rows->empty() ? *(*rows)[0].Int("login_date_count") : -1;
  };

  conf_.WishConfig = false;
  EXPECT_FALSE(UserWish(Ctx(local(2031, 1, 2, 0, 0, 0)), local(2031, 1, 2, 0, 0, 0)));
  EXPECT_EQ(count(), 3);

  conf_.WishConfig = true;
  LogCapture logs;
  EXPECT_FALSE(UserWish(Ctx(local(2031, 1, 3, 0, 0, 0)), local(2031, 1, 3, 0, 0, 0)));
  EXPECT_EQ(count(), 0);
  auto rows = log->Query(
      "SELECT recharge_date_count, CAST(receive_date AS CHAR) AS rd, fish_receive_count, "
      "fishbi_receive FROM wish_user_log WHERE userid = ?",
      {u});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ(*(*rows)[0].Int("recharge_date_count"), 0);
  EXPECT_EQ(*(*rows)[0].Text("rd"), "0000-00-00");
  EXPECT_EQ(*(*rows)[0].Text("fish_receive_count"), "");
  EXPECT_EQ(logs.Text().find(R"("lv":"error")"), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace crontab::api
