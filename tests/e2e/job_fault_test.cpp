// The service binary's report when its database restarts at the report's
// hour: a MariaDB server of the test's own (so the fixture server other tests
// share stays up), the fake configuration service in this process, the SMTP
// server of the test fixtures. libfaketime starts the service's clock shortly
// before 08:00 on the 1st of next month (the SMTP server's certificate is
// made for the days around today).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/db/db.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/mail/mail_check.h"
#include "testing/peers/peers.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

using mailcheck::Attachment;

// The 1st of next month as "YYYY-MM-DD", and this month as "YYYY-MM" and
// "YYYYMM".
struct Months {
  std::string first, thisMonth, thisMonthDigits;
};
Months months() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int y = tm.tm_year + 1900, m = tm.tm_mon + 1;
  const int ny = m == 12 ? y + 1 : y, nm = m == 12 ? 1 : m + 1;
  char first[40], month[40], digits[40];
  std::snprintf(first, sizeof first, "%04d-%02d-01", ny, nm);
  std::snprintf(month, sizeof month, "%04d-%02d", y, m);
  std::snprintf(digits, sizeof digits, "%04d%02d", y, m);
  return {first, month, digits};
}

// A MariaDB server of the test's own, stopped with the test.
class OwnDatabase {
 public:
  OwnDatabase() : state_(tmp_.path() + "/db") {
    EXPECT_EQ(Run("start"), 0);
    std::ifstream in(state_ + "/mariadb.env");
    std::stringstream text;
    text << in.rdbuf();
    auto env = peers::ParseEnv(text.str());
    EXPECT_TRUE(env.ok());
    if (env.ok()) env_ = *env;
  }
  ~OwnDatabase() { Run("stop"); }
  int Run(const std::string& cmd) {
    const std::string script =
        std::string(std::getenv("CRONTAB_SOURCE_DIR")) + "/testing/peers/mariadb.sh";
    return std::system((script + " " + cmd + " " + state_ + " >/dev/null").c_str());
  }
  const peers::PeerEnv& env() const { return env_; }

 private:
  TempDir tmp_;
  std::string state_;
  peers::PeerEnv env_;
};

class ScheduledJobFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto smtp = peers::Load("smtp");
    ASSERT_TRUE(smtp.ok()) << smtp.error().text();
    smtp_ = *smtp;
    ASSERT_GT(apollo_.Start(), 0);
    WriteAgolloJson(dir_, apollo_.Address());
  }
  void TearDown() override { db::Close(); }

  std::string Content(const std::string& mailTo) {
    const peers::PeerEnv& d = db_.env();
    return "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\nmysql_h5sdk:\n  addr: " +
           YamlQuote(peers::Addr(d)) + "\n  user: " + YamlQuote(d.Get("user")) +
           "\n  password: " + YamlQuote(d.Get("password")) +
           "\n  db: h5sdk\n  max_open: 4\n  max_idle: 2\nmail:\n  user: " +
           YamlQuote(smtp_.Get("user")) + "\n  pass: " + YamlQuote(smtp_.Get("password")) +
           "\n  host: localhost\n  port: " + smtp_.Get("starttls_port") +
           "\nfish_send_money: 100\nfish_send_yes_money: 50\nfish_rank_mail_to:\n  - " +
           YamlQuote(mailTo) + "\n";
  }

  // True once a log line at `level` starts with `prefix`.
  static bool Logged(Process& p, const std::string& level, const std::string& prefix) {
    std::istringstream out(p.Stdout());
    for (std::string line; std::getline(out, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("lv", "") == level && j.value("msg", "").rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  OwnDatabase db_;
  peers::PeerEnv smtp_;
  testing::FakeApollo apollo_;
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// The database goes down just before 08:00 on the 1st: the monthly ranking
// fails, is tried again, and the report goes out once the database is back.
TEST_F(ScheduledJobFaultTest, ReportGoesOutAfterTheDatabaseRestartsAtEight) {
  const Months when = months();
  const peers::PeerEnv& d = db_.env();
  ASSERT_TRUE(db::Init(peers::Addr(d), d.Get("user"), d.Get("password"),
                       {db::WithDB({"h5sdk"}), db::TimeZone("Asia/Shanghai")})
                  .ok());
  auto h5sdk = db::Engine("h5sdk");
  ASSERT_TRUE(h5sdk.ok()) << h5sdk.error().text();
  auto bill = (*h5sdk)->Exec(
      "INSERT INTO t_diamond_bill (user_id, app_id, total_fee, status, updated_at) "
      "VALUES (8300001, 925142839019, 777700, 2, ?)",
      {when.thisMonth + "-10 12:00:00"});
  ASSERT_TRUE(bill.ok()) << bill.error().text();
  db::Close();
  const std::string mailTo = "restart-e2e@example.test";
  apollo_.PublishContent("crontab.yaml", Content(mailTo));

  auto env = ServiceEnv(when.first + " 07:59:48");
  env["CRONTAB_MAIL_CA_FILE"] = smtp_.Get("ca_file");
  Process p({CRONTAB_BINARY}, dir_, env);
  ASSERT_TRUE(p.WaitOutput("wolaiye\n")) << p.Stdout() << p.Stderr();
  ASSERT_EQ(db_.Run("down"), 0);
  for (int i = 0; i < 120 && !Logged(p, "warn", "FishTRanking: attempt 1 of 6 failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(Logged(p, "warn", "FishTRanking: attempt 1 of 6 failed")) << p.Stdout();
  ASSERT_EQ(db_.Run("up"), 0);

  nlohmann::json msg;
  for (int i = 0; i < 240; ++i) {
    auto found = mailcheck::FindMessage(smtp_.Get("mail_dir"), mailTo);
    if (found.ok()) {
      msg = *found;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(msg.is_null()) << p.Stdout();
  EXPECT_EQ(msg["subject"], when.thisMonthDigits + "月捕鱼排行统计");
  EXPECT_EQ(Attachment(msg), "用户ID,充值金额\r\n8300001,7777\r\n");
  EXPECT_FALSE(Logged(p, "error", "FishRank: no report sent"));

  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  for (const std::string& text : {p.Stdout(), p.Stderr()}) {
    EXPECT_EQ(text.find(d.Get("password")), std::string::npos);
    EXPECT_EQ(text.find(smtp_.Get("password")), std::string::npos);
  }
}

}  // namespace
}  // namespace crontab::e2e
