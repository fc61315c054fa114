// The service binary against a configuration service that fails: a proxy
// answering 502, 403 or an HTML page, a body without end, a published
// document that is poisoned (an alias cycle) or a bomb (an alias fan-out).
// What the operator cares about: the service runs on, the last good
// configuration is kept and stays in the backup file, a start while the
// service fails comes from that file, and no secret reaches any output.
//
// The configuration has no mysql_* or redis5 section, so no database or
// Redis server is needed; the brand's banner ("wolaiye") shows that a
// configuration was loaded.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "testing/apollo/fake_apollo.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

using testing::FakeApollo;
using Fault = FakeApollo::Fault;
using EP = FakeApollo::Endpoint;

const char* const kSecrets[] = {"db-s3cret-1", "vadi-s3cret-2", "oss-s3cret-3", "mail-s3cret-4"};

// The service's document, its secrets in several styles.
std::string GoodDocument(int fish_send_money) {
  return "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\n"
         "mysql_ext:\n  addr: \"\"\n  user: u\n  password: db-s3cret-1\n"
         "vadi:\n  app: \"1\"\n  key: vadi-s3cret-2\n  addr: \"\"\n"
         "alioss: {AccessKeyID: id, AccessKeySecret: oss-s3cret-3}\n"
         "mail:\n  user: u\n  pass: |\n    mail-s3cret-4\n"
         "fish_send_money: " +
         std::to_string(fish_send_money) + "\n";
}

// A document whose aliases form a cycle, with the secrets in flow style and
// in a block scalar: it does not decode, and its printout is masked as text.
const char kPoisoned[] =
    "loop: &x [*x]\n"
    "brand: {id: 1, tag: zuno}\n"
    "mysql_ext: {addr: \"\", password: db-s3cret-1}\n"
    "vadi:\n  key: |\n    vadi-s3cret-2\n  addr: \"\"\n"
    "alioss: {AccessKeySecret: \"oss-s3cret-3\"}\n"
    "mail:\n  pass: >-\n    mail-s3cret-4\n";

// "a: &a [x, ...]" and nine more levels of ten aliases each: 10^10 nodes.
std::string Bomb() {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) doc += std::string(k ? ", *" : "*") + char(c - 1);
    doc += "]\n";
  }
  return doc + "brand: {tag: zuno}\nmail: {pass: mail-s3cret-4}\n";
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class ConfigFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(apollo_.Start(), 0);
    WriteSettings(apollo_.Address());
  }

  void WriteSettings(const std::string& ip) { WriteAgolloJson(dir_, ip, true); }

  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(std::vector<std::string>{CRONTAB_BINARY}, dir_, ServiceEnv());
  }

  // The content of the namespace in the backup file; empty when unreadable.
  std::string BackedUp() {
    std::ifstream in(dir_ + "/.crontab_default", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto doc = nlohmann::json::from_cbor(bytes, true, false);
    if (!doc.is_object() || !doc.contains("crontab.yaml")) return "";
    return doc["crontab.yaml"].value("content", "");
  }

  // Waits until standard output holds `piece` at least `n` times.
  bool WaitCount(Process& p, const std::string& piece, size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (Count(p.Stdout(), piece) >= n) return true;
      if (!p.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void ExpectNoSecret(Process& p) {
    for (const std::string& text : {p.Stdout(), p.Stderr()}) {
      for (const char* secret : kSecrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " printed";
      }
    }
  }

  // SIGTERM ends the service with status 0, and nothing it wrote holds a secret.
  void StopAndCheck(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << p.Stdout();
    EXPECT_EQ(*status, 0) << p.Stdout() << p.Stderr();
    ExpectNoSecret(p);
  }

  // Runs the service once on the good document, so that the backup file
  // holds it.
  void SeedBackup() {
    apollo_.PublishContent("crontab.yaml", GoodDocument(100));
    auto p = Start();
    ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
    StopAndCheck(*p);
    ASSERT_EQ(BackedUp(), GoodDocument(100));
  }

  FakeApollo apollo_;
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// A poisoned document and an alias bomb are reported and masked; the service
// runs on its last good configuration, which the backup file keeps, so a
// restart while the configuration service is down starts from it.
TEST_F(ConfigFaultTest, PoisonedDocumentsLeaveTheLastGoodConfigurationInPlace) {
  ASSERT_NO_FATAL_FAILURE(SeedBackup());
  auto p = Start();
  ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();

  size_t failures = 0;
  for (const std::string& doc : {std::string(kPoisoned), Bomb()}) {
    apollo_.PublishContent("crontab.yaml", doc);
    ASSERT_TRUE(WaitCount(*p, "配置重载失败:", ++failures)) << p->Stdout() << p->Stderr();
    ASSERT_TRUE(WaitCount(*p, "[MODIFY] content\n", failures)) << p->Stdout();
    EXPECT_TRUE(p->Running());
    EXPECT_EQ(BackedUp(), GoodDocument(100)) << "the backup file keeps the last good document";
  }
  const std::string out = p->Stdout();
  EXPECT_NE(out.find("alias refers to a node that contains it"), std::string::npos) << out;
  EXPECT_NE(out.find("expands to more than 100000 nodes"), std::string::npos) << out;
  EXPECT_NE(out.find("loop: &x [*x]"), std::string::npos) << "the broken text is shown, masked";

  // A good document again: taken, and backed up.
  apollo_.PublishContent("crontab.yaml", GoodDocument(101));
  ASSERT_TRUE(WaitCount(*p, "[MODIFY] content\n", 3)) << p->Stdout();
  for (int i = 0; i < 100 && BackedUp() != GoodDocument(101); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(BackedUp(), GoodDocument(101));
  StopAndCheck(*p);

  // Poisoned again: a restart while it is served starts from the backup
  // file, says why, and keeps the file; then the configuration service goes
  // away: the restart comes from the backup file too.
  apollo_.PublishContent("crontab.yaml", kPoisoned);
  auto q = Start();
  ASSERT_TRUE(q->WaitOutput("wolaiye\n")) << q->Stdout() << q->Stderr();
  EXPECT_NE(q->Stdout().find("; the configuration served does not decode: namespace "
                             "crontab.yaml: yaml: "),
            std::string::npos)
      << q->Stdout();
  EXPECT_TRUE(q->Running());
  EXPECT_EQ(BackedUp(), GoodDocument(101));
  StopAndCheck(*q);

  WriteSettings("127.0.0.1:1");  // nothing listens there
  auto r = Start();
  ASSERT_TRUE(r->WaitOutput("wolaiye\n")) << r->Stdout() << r->Stderr();
  EXPECT_TRUE(r->Running());
  StopAndCheck(*r);
}

// A service (or a proxy before it) that fails at start-up: the service
// starts from the backup file, which it leaves as it was; without one it
// ends with status 2 as for a refused connection.
TEST_F(ConfigFaultTest, AFailingServiceAtStartUpIsServedByTheBackupFile) {
  ASSERT_NO_FATAL_FAILURE(SeedBackup());
  apollo_.PublishContent("crontab.yaml", GoodDocument(102));  // what a working service would send
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"502", Fault::Status(502)},
      {"403", Fault::Status(403)},
      {"HTML page", Fault::Page(502)},
      {"endless body", Fault::Endless()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apollo_.SetFault(EP::kNotifications, c.fault);
    auto p = Start();
    ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
    EXPECT_TRUE(p->WaitOutput("started from the backup file")) << p->Stdout();
    StopAndCheck(*p);
    EXPECT_EQ(BackedUp(), GoodDocument(100));

    std::filesystem::rename(dir_ + "/.crontab_default", dir_ + "/saved");
    auto q = Start();
    auto status = q->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(q->Stderr().rfind("failed to init apollo: ", 0), 0u) << q->Stderr();
    EXPECT_EQ(q->Stdout().find("<html>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.crontab_default")) << "no empty backup file";
    std::filesystem::rename(dir_ + "/saved", dir_ + "/.crontab_default");
    apollo_.ClearFaults();
  }
}

// Failures while polling never lose a change: once the failing replies stop,
// the change published meanwhile arrives and is backed up.
TEST_F(ConfigFaultTest, FailuresWhilePollingLoseNoChange) {
  apollo_.PublishContent("crontab.yaml", GoodDocument(100));
  auto p = Start();
  ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
  const struct {
    const char* name;
    EP endpoint;
    Fault fault;
  } cases[] = {
      {"configs 403", EP::kConfigs, Fault::Status(403, 2)},
      {"configs HTML page", EP::kConfigs, Fault::Page(502, 2)},
      {"configs endless body", EP::kConfigs, Fault::Endless(0, 2)},
      {"notifications 502", EP::kNotifications, Fault::Status(502, 2)},
      {"notifications 403", EP::kNotifications, Fault::Status(403, 2)},
      {"notifications endless body", EP::kNotifications, Fault::Endless(0, 2)},
  };
  int money = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apollo_.SetFault(c.endpoint, c.fault);
    apollo_.PublishContent("crontab.yaml", GoodDocument(++money));
    ASSERT_TRUE(WaitCount(*p, "fish_send_money: " + std::to_string(money) + "\n", 1))
        << p->Stdout();
    EXPECT_TRUE(p->Running());
  }
  for (int i = 0; i < 100 && BackedUp() != GoodDocument(money); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(BackedUp(), GoodDocument(money));
  EXPECT_EQ(p->Stdout().find("配置重载失败"), std::string::npos) << p->Stdout();
  StopAndCheck(*p);
}

}  // namespace
}  // namespace crontab::e2e
