// The reload handler's printout, the database and Redis set-up from the
// record, against the MariaDB and Redis servers of the test fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/crontab/service.h"
#include "configs/configs.h"
#include "pkg/db/db.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/service.h"
#include "testing/peers/peers.h"
#include "testing/log/log_capture.h"
#include "testing/files.h"

namespace crontab::cmd {

using namespace configs;
namespace {

using testfiles::ReadAll;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = peers::Load("mariadb");
    ASSERT_TRUE(env.ok()) << env.error().text();
    db_ = EntityMysql{peers::Addr(*env), env->Get("user"), env->Get("password"), "h5sdk", 4, 1};
    out_ = std::tmpfile();
    service_ = std::make_unique<Service>(out_);
  }
  void TearDown() override {
    std::fclose(out_);
    SetConf(EntityServer{});
    db::Close();
  }
  // A change event whose decoding failed.
  Error OnChange(const agollo::ChangeEvent& e, Error decodeErr) {
    return service_->OnChange(e, nullptr, std::move(decodeErr));
  }
  // A change event that decoded into `fresh`.
  Error OnChange(const agollo::ChangeEvent& e, EntityServer fresh) {
    return service_->OnChange(e, &fresh, Error());
  }

  EntityMysql db_;
  std::FILE* out_;
  std::unique_ptr<Service> service_;
};

TEST_F(ReloadTest, ChangeBlocksMaskSecretsAndFollowTheFailureLine) {
  EntityServer conf;
  conf.MySQLH5sdk = db_;
  SetConf(conf);
  agollo::ChangeEvent e;
  e.Namespace = "crontab.yaml";
  e.Changes["content"] = {"mysql_h5sdk:\n  password: old-s3cret\n  user: a\n",
                          "mysql_h5sdk:\n  password: new-s3cret\n  user: b\n", agollo::MODIFY};
  EXPECT_FALSE(OnChange(e, Error("yaml: line 3: bad indentation")).ok());
  std::string out = ReadAll(out_);
  EXPECT_EQ(
      out.rfind("配置重载失败:yaml: line 3: bad indentation[MODIFY] content\n----- old -----\n", 0),
      0u)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("user: a"), std::string::npos) << out;
  EXPECT_NE(out.find("user: b"), std::string::npos) << out;
  EXPECT_NE(out.find("\n----- new -----\n"), std::string::npos) << out;
  // The databases were opened again from the record.
  auto h5sdk = db::Engine("h5sdk");
  ASSERT_TRUE(h5sdk.ok()) << h5sdk.error().text();
  EXPECT_TRUE((*h5sdk)->Ping().ok());
}

// What the operator's page shows of loads and reloads: applied and failed
// change events, failed decodings, and the age of the record in use.
TEST_F(ReloadTest, ReloadsAreCounted) {
  auto series = [](const std::string& name) {
    const std::string page = metrics::Default().Render();
    const size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size() + 2));
  };
  metrics::RegisterService();
  const double applied = series("crontab_config_reloads_total{outcome=\"applied\"}");
  const double failed = series("crontab_config_reloads_total{outcome=\"failed\"}");
  const double decode = series("crontab_config_decode_failures_total");
  SetConf(EntityServer{});
  EXPECT_TRUE(Loaded());
  // The age grows from the record's load and starts again with the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_GE(series("crontab_config_age_seconds"), 1);
  SetConf(EntityServer{});
  EXPECT_LT(series("crontab_config_age_seconds"), 1);
  agollo::ChangeEvent e;
  EXPECT_FALSE(OnChange(e, Error("yaml: bad")).ok());
  EXPECT_TRUE(OnChange(e, EntityServer{}).ok());
  EXPECT_TRUE(OnChange(e, EntityServer{}).ok());
  EXPECT_EQ(series("crontab_config_reloads_total{outcome=\"applied\"}"), applied + 2);
  EXPECT_EQ(series("crontab_config_reloads_total{outcome=\"failed\"}"), failed + 1);
  EXPECT_EQ(series("crontab_config_decode_failures_total"), decode + 1);
}

TEST_F(ReloadTest, ChangeTypesAsPrinted) {
  agollo::ChangeEvent e;
  e.Changes["a"] = {"", "1", agollo::ADD};
  e.Changes["b"] = {"1", "", agollo::DELETE};
  e.Changes["c"] = {"1", "2", 7};
  e.Changes["pwd"] = {"x1", "x2", agollo::MODIFY};
  EXPECT_TRUE(OnChange(e, EntityServer{}).ok());
  EXPECT_EQ(ReadAll(out_),
            "[ADD] a\n----- old -----\n\n----- new -----\n1\n"
            "[DELETE] b\n----- old -----\n1\n----- new -----\n\n"
            "[UNKNOW] c\n----- old -----\n1\n----- new -----\n2\n"
            "[MODIFY] pwd\n----- old -----\n******\n----- new -----\n******\n");
}

TEST_F(ReloadTest, DatabasesOpenInOrderAndSkipUnconfigured) {
  // Each section names the other's database, so the default database (the
  // first name of the last Init) tells which section was opened last.
  EntityServer conf;
  conf.MysqlExt = EntityMysql{};  // present, empty address: skipped
  conf.MySQLLog = db_;
  conf.MySQLLog->Database = "h5sdk";
  conf.MySQLH5sdk = db_;
  conf.MySQLH5sdk->Database = "log";
  SetConf(conf);
  ASSERT_TRUE(OpenDatabases().ok());
  auto last = db::Engine();
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ((*last)->Name(), "log") << "mysql_h5sdk is opened after mysql_log";
  auto h5sdk = db::Engine("h5sdk");
  ASSERT_TRUE(h5sdk.ok()) << h5sdk.error().text();
  EXPECT_TRUE((*h5sdk)->Ping().ok());

  // A failing section stops the sequence: the sections after it are not opened.
  db::Close();
  conf.MysqlExt = db_;
  conf.MysqlExt->Addr = "127.0.0.1:1";  // nothing listens
  conf.MysqlExt->Database = "ext";
  SetConf(conf);
  Error err = OpenDatabases();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find(db_.Password), std::string::npos) << err.text();
  EXPECT_FALSE(db::Engine("log").ok()) << "mysql_h5sdk was opened after the failure";

}

// A reload that cannot be put in use is refused before anything the jobs
// use is touched: the record in use stays, its databases stay open, the
// refusal is shown for /readyz without address or secret, and the next good
// reload clears it.
TEST_F(ReloadTest, RefusedReloadKeepsTheRecordInUse) {
  EntityServer good;
  good.MySQLLog = db_;
  good.MySQLLog->Database = "log";
  good.VAdi.Addr = "";
  SetConf(good);
  ASSERT_TRUE(OpenDatabases().ok());

  const struct {
    const char* name;
    std::function<void(EntityServer&)> spoil;
    const char* what;
  } cases[] = {
      {"wrong password", [](EntityServer& c) { c.MySQLLog->Password = "not-the-password"; },
       "mysql_log cannot be opened"},
      {"nothing listens", [](EntityServer& c) { c.MySQLLog->Addr = "127.0.0.1:1"; },
       "mysql_log cannot be opened"},
      {"second section", [this](EntityServer& c) {
         c.MySQLH5sdk = db_;
         c.MySQLH5sdk->Database = "no_such_database";
       },
       "mysql_h5sdk cannot be opened"},
      {"vadi refuses", [](EntityServer& c) {
         c.VAdi.Addr = "127.0.0.1";
         c.VAdi.Port = 1;
       },
       "the vadi address cannot be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntityServer fresh = good;
    c.spoil(fresh);
    fresh.FishSendMoney = 999;
    agollo::ChangeEvent e;
    e.Namespace = "crontab.yaml";
    Error err = OnChange(e, fresh);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(GetFishSendMoney(), good.FishSendMoney) << "the refused record was put in use";
    auto log = db::Engine("log");
    ASSERT_TRUE(log.ok()) << log.error().text();
    EXPECT_TRUE((*log)->Ping().ok());
    const std::string line = service_->Refused();
    EXPECT_NE(line.find("crontab.yaml refused (" + std::string(c.what) + ")"), std::string::npos)
        << line;
    for (const std::string& hidden : {db_.Password, db_.Addr, std::string("not-the-password")}) {
      EXPECT_EQ(line.find(hidden), std::string::npos) << line;
    }
  }

  EntityServer better = good;
  better.FishSendMoney = 777;
  EXPECT_TRUE(OnChange(agollo::ChangeEvent{}, better).ok());
  EXPECT_EQ(GetFishSendMoney(), 777);
  EXPECT_EQ(service_->Refused(), "");
  // A decoding failure is a refusal too; the record in use stays.
  EXPECT_FALSE(OnChange(agollo::ChangeEvent{}, Error("yaml: bad")).ok());
  EXPECT_NE(service_->Refused().find("refused (it does not decode)"), std::string::npos);
  EXPECT_EQ(GetFishSendMoney(), 777);
}

TEST(RedisSectionTest, SectionGivesAddressPasswordAndDatabase) {
  auto env = peers::Load("redis");
  ASSERT_TRUE(env.ok()) << env.error().text();
  log::LogCapture capture;
  ASSERT_FALSE(capture.InitError()) << capture.InitError().text();
  Redis section;
  section.Host = "cache.internal";
  section.Port = 6379;
  section.Pwd = "pw";
  section.DB = 2;
  const redis::Options o = RedisOptionsFrom(section);
  EXPECT_EQ(o.Addr, "cache.internal:6379");
  EXPECT_EQ(o.Password, "pw");
  EXPECT_EQ(o.DB, 2);
  EXPECT_EQ(o.DialTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(o.ReadTimeout, std::chrono::milliseconds(3000));

  section.Host = env->Get("host");
  section.Port = env->GetInt("auth_port");
  section.Pwd = env->Get("auth_password");
  section.DB = 1;
  initRedis(section);
  EXPECT_NE(capture.Text().find("\"msg\":\"redis-init:PONG\""), std::string::npos)
      << capture.Text();
  EXPECT_EQ(capture.Text().find(section.Pwd), std::string::npos);
}

}  // namespace
}  // namespace crontab::cmd
