// CheckServer against the real SMTP server of the "smtp" fixture
// (testing/peers/smtp.py): every listener, good and bad logins, and no mail
// ever stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/peers/peers.h"
#include "tools/mail.h"

namespace crontab::tools {
namespace {

// Whether any message in `mail_dir` came from `login` (its session record
// names it as the sender).
bool AnyMailFrom(const std::string& mail_dir, const std::string& login) {
  for (const auto& entry : std::filesystem::directory_iterator(mail_dir)) {
    if (entry.path().extension() != ".json") continue;
    if (testfiles::ReadFile(entry.path()).find(login) != std::string::npos) return true;
  }
  return false;
}

TEST(CheckServerTest, EveryListener) {
  auto env = peers::Load("smtp");
  ASSERT_TRUE(env.ok()) << env.error().text();
  static std::atomic<int> n{0};
  // A sub-address of the account logs in with its password; it tells this
  // run's sessions from any other's.
  const std::string user = env->Get("user");
  const std::string login = user.substr(0, user.find('@')) + "+check-" + std::to_string(getpid()) +
                            "-" + std::to_string(n++) + user.substr(user.find('@'));
  const std::string wrong = "wrong-" + env->Get("password");
  const struct {
    const char* port_key;
    bool implicit_tls;
    std::string user;
    std::string pass;
    bool ca;
    bool ok;
    bool tls;
    const char* mechanism;
  } cases[] = {
      {"tls_port", true, login, env->Get("password"), true, true, true, "CRAM-MD5"},
      {"starttls_port", false, login, env->Get("password"), true, true, true, "CRAM-MD5"},
      {"starttls_login_plain_port", false, login, env->Get("password"), true, true, true, "PLAIN"},
      {"starttls_login_port", false, login, env->Get("password"), true, true, true, "LOGIN"},
      // Without a login the upgrade is taken when offered, and not required.
      {"starttls_port", false, "", "", true, true, true, ""},
      {"plain_port", false, "", "", true, true, false, ""},
      // A login never crosses an unencrypted connection.
      {"plain_port", false, login, env->Get("password"), true, false, false, ""},
      {"starttls_port", false, login, wrong, true, false, false, ""},
      {"tls_port", true, login, wrong, true, false, false, ""},
      // The test authority is not in the system store.
      {"tls_port", true, login, env->Get("password"), false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port_key) + (c.user.empty() ? " no login" : " login") +
                 (c.pass == wrong ? " wrong password" : "") + (c.ca ? "" : " no CA"));
    SmtpServer server;
    server.User = c.user;
    server.Pass = c.pass;
    server.Host = env->Get("host");
    server.Port = env->GetInt(c.port_key);
    server.ImplicitTLS = c.implicit_tls;
    if (c.ca) server.CAFile = env->Get("ca_file");
    auto got = CheckServer(server);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    if (got.ok()) {
      EXPECT_EQ(got->tls, c.tls);
      EXPECT_EQ(got->mechanism, c.mechanism);
    } else {
      EXPECT_EQ(got.error().text().find(env->Get("password")), std::string::npos);
    }
  }
  EXPECT_FALSE(AnyMailFrom(env->Get("mail_dir"), login));
}

}  // namespace
}  // namespace crontab::tools
