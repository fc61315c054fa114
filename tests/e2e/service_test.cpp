// The service binary with a real configuration: the fake configuration
// service in this process, and the MariaDB, Redis and SMTP servers of the
// test fixtures. For the scheduled reports libfaketime starts the service's
// clock a few seconds before 08:00 on the chosen day, so they run for real.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/db/db.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/files.h"
#include "testing/mail/mail_check.h"
#include "testing/peers/peers.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

using mailcheck::Attachment;

struct Day {
  int y, m, d;
};

Day today() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Day addMonths(Day d, int n) {
  int m = d.m - 1 + n;
  return {d.y + (m >= 0 ? m / 12 : (m - 11) / 12), ((m % 12) + 12) % 12 + 1, d.d};
}

std::string fmtDay(Day d, const char* pattern) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, d.y, d.m, d.d);
  return buf;
}

// A yaml double-quoted scalar.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = peers::Load("mariadb");
    auto redis = peers::Load("redis");
    auto smtp = peers::Load("smtp");
    ASSERT_TRUE(db.ok() && redis.ok() && smtp.ok());
    db_ = *db;
    redis_ = *redis;
    smtp_ = *smtp;
    ASSERT_GT(apollo_.Start(), 0);
    WriteAgolloJson(dir_, apollo_.Address(), true);
    Error err = db::Init(
        peers::Addr(db_), db_.Get("user"), db_.Get("password"),
        {db::WithDB({"h5sdk"}), db::WithParam("parseTime", "True"), db::TimeZone("Asia/Shanghai")});
    ASSERT_TRUE(err.ok()) << err.text();
  }
  void TearDown() override { db::Close(); }

  // Each test's firings are claimed in a Redis database of its own: two
  // tests of one day's 08:00 report must not find each other's claims.
  static int nextRedisDb() {
    static int next = 0;
    return 1 + next++ % 11;
  }

  std::string Content(const std::string& mailTo, int64_t fishSendMoney = 100,
                      const std::string& logAddr = "") {
    std::string dbAddr = peers::Addr(db_);
    auto section = [&](const char* name, const std::string& addr, const char* db) {
      return std::string(name) + ":\n  addr: " + YamlQuote(addr) +
             "\n  user: " + YamlQuote(db_.Get("user")) +
             "\n  password: " + YamlQuote(db_.Get("password")) + "\n  db: " + db +
             "\n  max_open: 4\n  max_idle: 2\n";
    };
    return "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\n" +
           section("mysql_log", logAddr.empty() ? dbAddr : logAddr, "log") +
           section("mysql_h5sdk", dbAddr, "h5sdk") +
           "redis5:\n  host: 127.0.0.1\n  port: " + redis_.Get("port") +
           "\n  pwd: \"\"\n  db: " + std::to_string(redisDb_) +
           "\nmail:\n  user: " + YamlQuote(smtp_.Get("user")) +
           "\n  pass: " + YamlQuote(smtp_.Get("password")) + "\n  host: localhost\n  port: " +
           (mailTo == "unreachable" ? std::string("1") : smtp_.Get("starttls_port")) +
           "\nfish_send_money: " + std::to_string(fishSendMoney) +
           "\nfish_send_yes_money: 50\nwish_config: false\nfish_rank_mail_to:\n  - " +
           YamlQuote(mailTo == "unreachable" ? "x@example.test" : mailTo) + "\n";
  }

  std::unique_ptr<Process> Start(const std::string& fakeTime, const std::string& dir = "",
                                 std::vector<std::string> args = {},
                                 const std::map<std::string, std::string>& extraEnv = {}) {
    auto env = ServiceEnv(fakeTime);
    env["CRONTAB_MAIL_CA_FILE"] = smtp_.Get("ca_file");
    for (const auto& [k, v] : extraEnv) env[k] = v;
    args.insert(args.begin(), CRONTAB_BINARY);
    return std::make_unique<Process>(args, dir.empty() ? dir_ : dir, env);
  }

  // The messages received for `to`.
  int Mails(const std::string& to) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(smtp_.Get("mail_dir"))) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      auto record = nlohmann::json::parse(in, nullptr, false);
      if (!record.is_object() || !record.contains("rcpt_tos")) continue;
      for (const auto& r : record["rcpt_tos"]) n += r == to;
    }
    return n;
  }

  void Bill(int64_t user, int64_t fee, const std::string& at) {
    auto h5sdk = db::Engine("h5sdk");
    ASSERT_TRUE(h5sdk.ok()) << h5sdk.error().text();
    auto res = (*h5sdk)->Exec(
        "INSERT INTO t_diamond_bill (user_id, app_id, total_fee, status, updated_at) "
        "VALUES (?, 925142839019, ?, 2, ?)",
        {user, fee, at});
    ASSERT_TRUE(res.ok()) << res.error().text();
  }

  nlohmann::json WaitMail(Process& p, const std::string& to) {
    for (int i = 0; i < 120; ++i) {
      auto msg = mailcheck::FindMessage(smtp_.Get("mail_dir"), to);
      if (msg.ok()) return *msg;
      if (!p.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "no mail for " << to << "\n" << p.Stdout() << p.Stderr();
    return nlohmann::json::object();
  }

  // Waits until the service has logged an error line whose message starts
  // with `prefix`.
  bool WaitErrorLogged(Process& p, const std::string& prefix) {
    for (int i = 0; i < 60; ++i) {
      const std::string out = p.Stdout();
      size_t start = 0;
      for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto line = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
        if (line.is_object() && line.value("lv", "") == "error" &&
            line.value("msg", "").rfind(prefix, 0) == 0) {
          return true;
        }
      }
      if (!p.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  void ExpectNoSecret(Process& p) {
    for (const std::string& text : {p.Stdout(), p.Stderr()}) {
      EXPECT_EQ(text.find(db_.Get("password")), std::string::npos);
      EXPECT_EQ(text.find(smtp_.Get("password")), std::string::npos);
    }
  }

  // SIGTERM ends the service with status 0, and nothing it wrote holds a secret.
  void StopAndCheck(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status.has_value()) << p.Stdout();
    EXPECT_EQ(*status, 0);
    ExpectNoSecret(p);
  }

  peers::PeerEnv db_, redis_, smtp_;
  const int redisDb_ = nextRedisDb();
  testing::FakeApollo apollo_;
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// The scheduled reports need the service's clock moved with libfaketime. The
// sanitizer runtimes interpose on the clock too and can deadlock with it at
// start-up, so these cases run in the plain build only (see e2e.cmake).
class ScheduledServiceTest : public ServiceTest {};

TEST_F(ScheduledServiceTest, MonthlyReportOnTheFirst) {
  Day first = addMonths(today(), 1);
  first.d = 1;
  Day prev = addMonths(first, -1);
  Bill(8100001, 123456, fmtDay(prev, "%04d-%02d-02 12:00:00"));
  apollo_.PublishContent("crontab.yaml", Content("monthly-e2e@example.test"));

  auto p = Start(fmtDay(first, "%04d-%02d-%02d 07:59:56"));
  ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
  auto msg = WaitMail(*p, "monthly-e2e@example.test");
  EXPECT_EQ(msg["subject"], fmtDay(prev, "%04d%02d") + "月捕鱼排行统计");
  EXPECT_NE(Attachment(msg).find("8100001,1234\r\n"), std::string::npos) << Attachment(msg);

  StopAndCheck(*p);
}

// Three instances against one Redis at 08:00 on the 1st: one of them claims
// the monthly report and mails it, the others leave it; one mail.
TEST_F(ScheduledServiceTest, ThreeInstancesSendOneReport) {
  Day first = addMonths(today(), 2);
  first.d = 1;
  Day prev = addMonths(first, -1);
  Bill(8150001, 123456, fmtDay(prev, "%04d-%02d-03 12:00:00"));
  apollo_.PublishContent("crontab.yaml", Content("three-e2e@example.test"));
  const std::string stamp = fmtDay(first, "%04d%02d%02d0800");
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> ps;
  for (int i = 0; i < 3; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    WriteAgolloJson(dirs.back()->path(), apollo_.Address(), true);
    ps.push_back(Start(fmtDay(first, "%04d-%02d-%02d 07:59:55"), dirs.back()->path()));
  }
  int ran = 0, elsewhere = 0;
  for (auto& p : ps) {
    const std::string done = "fish-rank-monthly firing " + stamp;
    ASSERT_TRUE(p->WaitOutput(done, std::chrono::seconds(120))) << p->Stdout() << p->Stderr();
    for (int i = 0; i < 1200; ++i) {
      const std::string out = p->Stdout();
      if (out.find(done + " done") != std::string::npos ||
          out.find(done + " runs elsewhere") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ran += p->Stdout().find(done + " done") != std::string::npos;
    elsewhere += p->Stdout().find(done + " runs elsewhere") != std::string::npos;
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(elsewhere, 2);
  EXPECT_EQ(Mails("three-e2e@example.test"), 1);
  for (auto& p : ps) StopAndCheck(*p);
}

// Runs by hand: one firing of one job, through the claim; the exit status
// says how it went.
TEST_F(ServiceTest, RunByHand) {
  Day first = addMonths(today(), -1);
  first.d = 1;
  Day prev = addMonths(first, -1);
  Bill(8160001, 654321, fmtDay(prev, "%04d-%02d-05 12:00:00"));
  apollo_.PublishContent("crontab.yaml", Content("byhand-e2e@example.test"));
  const std::string at = fmtDay(first, "%04d-%02d-%02d 08:00");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // in standard error
    int mails;        // received so far
  } cases[] = {
      {{"run", "fish-rank-monthly", "--at", at}, 0, "fish-rank-monthly firing", 1},
      {{"run", "fish-rank-monthly", "--at", at}, 1, "claimed by another run", 1},
      {{"run", "fish-rank-monthly", "--at", at, "--force"}, 0, ": done", 2},
      {{"run", "fish-rank-weekly"}, 2, "has no job \"fish-rank-weekly\"", 2},
      {{"run", "fish-rank-monthly", "--at", fmtDay(first, "%04d-%02d-%02d 09:00")},
       2,
       "is no firing of fish-rank-monthly",
       2},
      {{"run", "fish-rank-monthly", "--at", "2099-01-01 08:00"}, 2, "still to come", 2},
      {{"run", "fish-rank-monthly", "--at", "yesterday"}, 2, "YYYY-MM-DD HH:MM", 2},
      {{"frobnicate"}, 2, "unknown command", 2},
      {{"--version"}, 0, "", 2},
      {{"--help"}, 0, "", 2},
      {{"jobs"}, 0, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = Start("", "", c.args);
    auto status = p->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << p->Stdout();
    EXPECT_EQ(*status, c.status) << p->Stderr();
    EXPECT_NE(p->Stderr().find(c.err), std::string::npos) << p->Stderr();
    EXPECT_EQ(Mails("byhand-e2e@example.test"), c.mails);
    ExpectNoSecret(*p);
    if (c.args[0] == "--version") {
      EXPECT_EQ(p->Stdout(), "crontab 1.1.0\n");
    }
    if (c.args[0] == "--help") {
      EXPECT_EQ(p->Stdout().rfind("usage:\n", 0), 0u);
    }
    if (c.args[0] == "jobs") {
      // The table only: every line one job; the start-up's lines go to
      // standard error.
      const std::string out = p->Stdout();
      EXPECT_NE(out.find("card-gift          0 0 1 * *      next "), std::string::npos) << out;
      std::istringstream table(out);
      size_t lines = 0;
      for (std::string line; std::getline(table, line); ++lines) {
        EXPECT_NE(line.find(" next "), std::string::npos) << "not a job: " << line;
      }
      EXPECT_GE(lines, 3u) << out;
      EXPECT_EQ(out.find("启动 agollo"), std::string::npos) << out;
      EXPECT_EQ(out.find("{\""), std::string::npos) << "a log line in the table\n" << out;
    }
  }
}

// Under a unit of Type=notify: READY=1 once the configuration is loaded and
// the scheduler runs, watchdog pings while it turns, STOPPING=1 at the stop.
TEST_F(ServiceTest, TellsSystemdReadyWatchdogAndStopping) {
  apollo_.PublishContent("crontab.yaml", Content("notify-e2e@example.test"));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::string path = tmp_.path() + "/notify";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  path.copy(a.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return std::string();
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  // The watchdog's variables name the service's pid, which a test cannot
  // know before the start: WATCHDOG_PID is left out (then any pid may ping).
  auto p = Start("", "", {}, {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "400000"}});
  EXPECT_EQ(next(), "READY=1") << p->Stdout() << p->Stderr();
  EXPECT_TRUE(p->WaitOutput("redis-init:")) << "ready only once set up";
  EXPECT_EQ(next(), "WATCHDOG=1");
  EXPECT_EQ(next(), "WATCHDOG=1");
  p->Signal(SIGTERM);
  std::string said;
  while ((said = next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(said, "STOPPING=1");
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  ::close(fd);
}

TEST_F(ServiceTest, LiveReloadPrintsMaskedChangeAndSetsUpAgain) {
  apollo_.PublishContent("crontab.yaml", Content("reload-e2e@example.test"));
  auto p = Start("");
  ASSERT_TRUE(p->WaitOutput("redis-init:")) << p->Stdout() << p->Stderr();

  // A published change: the masked change block, then everything set up again.
  apollo_.PublishContent("crontab.yaml", Content("reload-e2e@example.test", 101));
  ASSERT_TRUE(p->WaitOutput("[MODIFY] content\n----- old -----\n")) << p->Stdout();
  ASSERT_TRUE(p->WaitOutput("fish_send_money: 101"));
  EXPECT_TRUE(p->WaitOutput("******"));
  // Redis is opened again after the change (its start-up line appears twice).
  for (int i = 0; i < 200; ++i) {
    std::string out = p->Stdout();
    size_t a = out.find("redis-init:");
    if (a != std::string::npos && out.find("redis-init:", a + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out = p->Stdout();
  size_t change = out.find("[MODIFY] content");
  EXPECT_NE(out.find("redis-init:", change), std::string::npos) << out;
  EXPECT_TRUE(p->Running());

  StopAndCheck(*p);
  EXPECT_EQ(p->Stdout().rfind("启动 agollo\n", 0), 0u);
}

// Every change opens the databases anew: one that can no longer be opened
// ends the service as it would at start-up.
// A reload naming a database that cannot be opened is refused: the service
// runs on, says why on standard error, and takes the next good one.
TEST_F(ServiceTest, ReloadNamingUnopenableDatabaseIsRefused) {
  apollo_.PublishContent("crontab.yaml", Content("reload-e2e@example.test"));
  auto p = Start("");
  ASSERT_TRUE(p->WaitOutput("redis-init:")) << p->Stdout() << p->Stderr();
  apollo_.PublishContent("crontab.yaml", Content("reload-e2e@example.test", 100, "127.0.0.1:1"));
  ASSERT_TRUE(p->WaitOutput("refused (mysql_log cannot be opened)")) << p->Stdout() << p->Stderr();
  EXPECT_NE(p->Stdout().find("[MODIFY] content"), std::string::npos) << p->Stdout();
  apollo_.PublishContent("crontab.yaml", Content("reload-e2e@example.test", 101));
  ASSERT_TRUE(p->WaitOutput("fish_send_money: 101")) << p->Stdout();
  EXPECT_TRUE(p->Running());
  StopAndCheck(*p);
  // Read once the process is gone: its two outputs are read apart.
  EXPECT_NE(p->Stderr().find("database log at 127.0.0.1:1: "), std::string::npos) << p->Stderr();
}

// A restart while a configuration that cannot be put in use is published:
// the service starts on the one last in use (the backup file), reports the
// served one as refused, and takes the next good one; the backup file never
// holds the refused one.
TEST_F(ServiceTest, StartWithRefusedConfigurationRunsOnTheBackup) {
  const std::string backup = dir_ + "/.crontab_default";
  apollo_.PublishContent("crontab.yaml", Content("backup-e2e@example.test"));
  auto first = Start("");
  // The banner follows the start-up's set-up, and the backup file's write.
  ASSERT_TRUE(first->WaitOutput("wolaiye\n")) << first->Stdout() << first->Stderr();
  StopAndCheck(*first);
  ASSERT_NE(testfiles::ReadFile(backup).find("backup-e2e@example.test"), std::string::npos);

  apollo_.PublishContent("crontab.yaml", Content("backup-e2e@example.test", 100, "127.0.0.1:1"));
  auto p = Start("");
  ASSERT_TRUE(p->WaitOutput("refused at start-up")) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitOutput("redis-init:")) << p->Stdout();
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(testfiles::ReadFile(backup).find("127.0.0.1:1"), std::string::npos);

  apollo_.PublishContent("crontab.yaml", Content("backup-e2e@example.test", 101));
  bool kept = false;
  for (int i = 0; i < 100 && !kept; ++i) {
    kept = testfiles::ReadFile(backup).find("fish_send_money: 101") != std::string::npos;
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(kept) << p->Stdout();
  StopAndCheck(*p);
}

TEST_F(ScheduledServiceTest, DailyReportOnThe20th) {
  Day d = today();
  Day day20 = d.d < 20 ? Day{d.y, d.m, 20} : Day{addMonths(d, 1).y, addMonths(d, 1).m, 20};
  Bill(8200001, 7770, fmtDay(day20, "%04d-%02d-02 09:00:00"));
  apollo_.PublishContent("crontab.yaml", Content("daily-e2e@example.test"));
  auto p = Start(fmtDay(day20, "%04d-%02d-%02d 07:59:56"));
  auto msg = WaitMail(*p, "daily-e2e@example.test");
  EXPECT_EQ(msg["subject"], fmtDay(day20, "%04d%02d%02d") + "日8点之前捕鱼当月排行统计");
  EXPECT_NE(Attachment(msg).find("8200001,777\r\n"), std::string::npos) << Attachment(msg);
  StopAndCheck(*p);
}

TEST_F(ScheduledServiceTest, UnreachableMailServerIsLoggedAndServiceRunsOn) {
  Day first = addMonths(today(), 1);
  first.d = 1;
  apollo_.PublishContent("crontab.yaml", Content("unreachable"));
  auto p = Start(fmtDay(first, "%04d-%02d-%02d 07:59:57"));
  ASSERT_TRUE(p->WaitOutput("我要执行月排行", std::chrono::seconds(30))) << p->Stdout();
  // The failure logged is the mail's own.
  ASSERT_TRUE(WaitErrorLogged(*p, "smtp: ")) << p->Stdout();
  EXPECT_TRUE(p->Running());
  StopAndCheck(*p);
}

TEST_F(ServiceTest, DatabaseThatCannotBeOpenedEndsWithStatus2) {
  apollo_.PublishContent("crontab.yaml", Content("x@example.test", 100, "127.0.0.1:1"));
  auto p = Start("");
  auto status = p->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p->Stdout();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(p->Stderr(), "");
  ExpectNoSecret(*p);
}

// A TZ that names no zone would fire every job at the wrong hour: the
// service does not start.
TEST_F(ServiceTest, UnknownTimeZoneEndsWithStatus2) {
  apollo_.PublishContent("crontab.yaml", Content("x@example.test", 100));
  auto p = Start("", "", {}, {{"TZ", "Nowhere/Atlantis"}});
  auto status = p->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p->Stdout();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(p->Stderr().find("TZ=\"Nowhere/Atlantis\" is refused"), std::string::npos)
      << p->Stderr();
}

TEST_F(ServiceTest, UnreachableConfigurationServiceEndsWithStatus2) {
  WriteAgolloJson(dir_, "127.0.0.1:1");
  auto p = Start("");
  auto status = p->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(p->Stderr().rfind("failed to init apollo: ", 0), 0u) << p->Stderr();
}

}  // namespace
}  // namespace crontab::e2e
