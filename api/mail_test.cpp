// api::SendMailV2 and the failure alert against the real SMTP server of the "smtp" fixture
// (testing/peers/smtp.py), with the settings of the current configuration.
#include "api/mail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "api/alert.h"
#include "configs/configs.h"
#include "testing/log/log_capture.h"
#include "pkg/metrics/metrics.h"
#include "testing/mail/mail_check.h"
#include "testing/peers/peers.h"

namespace crontab::api {
namespace {

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ServerFromConfigTest, PortChoosesTheTlsMode) {
  unsetenv("CRONTAB_MAIL_CA_FILE");
  tools::SmtpServer s =
      ServerFromConfig({"mailer@example.test", "secret", "smtp.example.test", 465});
  EXPECT_EQ(s.User, "mailer@example.test");
  EXPECT_EQ(s.Pass, "secret");
  EXPECT_EQ(s.Host, "smtp.example.test");
  EXPECT_TRUE(s.ImplicitTLS);
  EXPECT_EQ(s.CAFile, "");
  EXPECT_EQ(s.ConnectTimeout, std::chrono::seconds(10));
  for (int64_t port : {25, 587, 2525}) {
    EXPECT_FALSE(ServerFromConfig({"u", "p", "h", port}).ImplicitTLS) << port;
  }
  ScopedEnv ca("CRONTAB_MAIL_CA_FILE", "/etc/crontab/mail-ca.pem");
  EXPECT_EQ(ServerFromConfig({}).CAFile, "/etc/crontab/mail-ca.pem");
}

// An address no other send of any run uses, to find the message by.
std::string Recipient() {
  static std::atomic<int> n{0};
  return "v2-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.test";
}

TEST(SendMailV2Test, ReadsTheCurrentSettingsAtEveryCall) {
  auto env = peers::Load("smtp");
  ASSERT_TRUE(env.ok()) << env.error().text();
  ScopedEnv ca("CRONTAB_MAIL_CA_FILE", env->Get("ca_file"));
  configs::EntityServer conf;
  conf.Mail = {env->Get("user"), env->Get("password"), env->Get("host"),
               env->GetInt("starttls_port")};
  configs::SetConf(conf);

  const std::string to = Recipient();
  Error err = SendMailV2({to}, "202401月捕鱼排行统计", "202401月捕鱼排行统计",
                         "reports/20240201-fishranking.csv", "用户ID,充值金额\r\n");
  EXPECT_TRUE(err.ok()) << err.text();
  auto got = mailcheck::FindMessage(env->Get("mail_dir"), to);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["envelope"]["tls"], true);  // port other than 465: STARTTLS
  EXPECT_EQ((*got)["subject"], "202401月捕鱼排行统计");
  EXPECT_EQ((*got)["parts"][1]["filename"], "20240201-fishranking.csv");

  const std::string sent = "crontab_report_mails_total{outcome=\"sent\"} 1\n";
  EXPECT_NE(metrics::Default().Render().find(sent), std::string::npos);

  conf.Mail.Pass = "changed";
  configs::SetConf(conf);
  const std::string to2 = Recipient();
  EXPECT_FALSE(SendMailV2({to2}, "s", "b", "", "").ok());
  EXPECT_FALSE(mailcheck::FindMessage(env->Get("mail_dir"), to2).ok());
  // A refused login is counted as failed, not as sent.
  const std::string page = metrics::Default().Render();
  EXPECT_NE(page.find(sent), std::string::npos);
  EXPECT_NE(page.find("crontab_report_mails_total{outcome=\"failed\"} 1\n"), std::string::npos);

  configs::SetConf(configs::EntityServer{});
}

// The alert names the job, the brand, the firing and the host, and carries
// the error text escaped and cut to a bounded size.
TEST(AlertMailTest, SaysWhatFailedWithoutTrustingTheErrorText) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const auto firing = ctime::Time::Date(2024, 2, 1, 0, 0, 0, 0, ctime::Zone::Local());
  tools::Mail m =
      AlertMail({"ops@example.test"}, "brivel", "card-gift", firing,
                Error("2 of 9 users not served (given 7, <b>failed</b> 2 & more)"), "host-1");
  EXPECT_EQ(m.To, std::vector<std::string>{"ops@example.test"});
  EXPECT_EQ(m.Subject, "crontab: card-gift failed (brivel, firing 2024-02-01 00:00)");
  EXPECT_NE(
      m.Body.find("2 of 9 users not served (given 7, &lt;b&gt;failed&lt;/b&gt; 2 &amp; more)"),
      std::string::npos)
      << m.Body;
  EXPECT_NE(m.Body.find("host-1"), std::string::npos);
  EXPECT_TRUE(m.AttachmentTitle.empty());

  m = AlertMail({"ops@example.test"}, "brivel", "wish-reset", firing,
                Error(std::string(1 << 20, 'x')), "h");
  EXPECT_LT(m.Body.size(), 8192u);
}

// A configured alert list gets one mail over the report mail's server; no
// list sends nothing; a server that drops the sender makes SendAlert fail
// and log it (the caller does not try again).
TEST(SendAlertTest, GoesToTheAlertAddressesAndAFailedSendIsLogged) {
  auto env = peers::Load("smtp");
  ASSERT_TRUE(env.ok()) << env.error().text();
  ScopedEnv ca("CRONTAB_MAIL_CA_FILE", env->Get("ca_file"));
  log::LogCapture capture;
  ASSERT_TRUE(capture.InitError().ok());
  const auto firing = ctime::Time::Date(2024, 3, 1, 8, 0, 0, 0, ctime::Zone::Local());
  configs::EntityServer conf;
  conf.Mail = {env->Get("user"), env->Get("password"), env->Get("host"),
               env->GetInt("starttls_port")};

  // The context's record, mailer and clock, as a run would hand them.
  auto ctx = [&conf] {
    Context c;
    c.conf = std::make_shared<const configs::EntityServer>(conf);
    c.mailer = tools::SmtpMailer();
    c.clock = clock::Current();
    return c;
  };
  EXPECT_TRUE(SendAlert(ctx(), "brivel", "fish-rank-daily", firing, Error("query failed")).ok());
  EXPECT_EQ(capture.Text().find("alert mail"), std::string::npos) << "no addresses: no mail";

  const std::string to = Recipient();
  conf.AlertMailTo = {to};
  Error err =
      SendAlert(ctx(), "brivel", "fish-rank-daily", firing, Error("the ranking query failed"));
  EXPECT_TRUE(err.ok()) << err.text();
  auto got = mailcheck::FindMessage(env->Get("mail_dir"), to);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["subject"], "crontab: fish-rank-daily failed (brivel, firing 2024-03-01 08:00)");
  ASSERT_EQ((*got)["parts"].size(), 1u);
  EXPECT_NE(mailcheck::FromHex((*got)["parts"][0]["hex"]).find("the ranking query failed"),
            std::string::npos);

  const std::string user = env->Get("user");
  const std::string to2 = Recipient();
  conf.Mail.User = user.substr(0, user.find('@')) + "+dropall-alert" + user.substr(user.find('@'));
  conf.AlertMailTo = {to2};
  EXPECT_FALSE(
      SendAlert(ctx(), "brivel", "card-gift", firing, Error("1 of 1 users not served")).ok());
  EXPECT_NE(capture.Text().find("alert mail for card-gift not sent:"), std::string::npos);
  EXPECT_FALSE(mailcheck::FindMessage(env->Get("mail_dir"), to2).ok());
  EXPECT_EQ(capture.Text().find(env->Get("password")), std::string::npos);
}

}  // namespace
}  // namespace crontab::api
