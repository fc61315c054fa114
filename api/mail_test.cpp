// api::SendMailV2 against the real SMTP server of the "smtp" fixture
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

#include "configs/configs.h"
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

  conf.Mail.Pass = "changed";
  configs::SetConf(conf);
  const std::string to2 = Recipient();
  EXPECT_FALSE(SendMailV2({to2}, "s", "b", "", "").ok());
  EXPECT_FALSE(mailcheck::FindMessage(env->Get("mail_dir"), to2).ok());

  configs::SetConf(configs::EntityServer{});
}

}  // namespace
}  // namespace crontab::api
