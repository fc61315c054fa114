// The operator listener over real sockets: its address handling, /metrics
// through promtool, /healthz over a real scheduler, and /readyz against the
// fixture's MariaDB, a MariaDB of the test's own that it freezes, and the
// VADI test peer that it stops.
#include "internal/ops/ops.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "pkg/cron/scheduler.h"
#include "pkg/db/db.h"
#include "pkg/metrics/service.h"
#include "testing/peers/db_faults.h"
#include "testing/peers/peers.h"
#include "testing/prometheus/promtool.h"
#include "testing/vadi/vadi_peer.h"

namespace crontab::ops {
namespace {

using Steady = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
  std::string type;
};

Reply get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

// A TCP listener of the test's own on a free loopback port.
struct Occupied {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Occupied() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Occupied() { close(fd); }
};

TEST(OpsListenerTest, AnAddressThatCannotBeUsedIsAnErrorAtStart) {
  Occupied busy;
  ASSERT_GT(busy.port, 0);
  const std::string cases[] = {
      "nonsense",
      "127.0.0.1",
      ":9469",
      "127.0.0.1:99999",
      "127.0.0.1:94x9",
      "[::1:9469",
      "192.0.2.1:9469",  // an address of no interface here
      "127.0.0.1:" + std::to_string(busy.port),
  };
  // A port another listener of this user holds with SO_REUSEPORT (as
  // cpp-httplib's servers do by default) is busy too: never shared.
  httplib::Server other;
  const int shared = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(shared, 0);
  EXPECT_FALSE(Listener::Start("127.0.0.1:" + std::to_string(shared), {}).ok());
  for (const auto& addr : cases) {
    auto l = Listener::Start(addr, {});
    EXPECT_FALSE(l.ok()) << addr;
    if (!l.ok()) {
      EXPECT_NE(l.error().text().find("metrics listener: cannot listen on"), std::string::npos);
    }
  }
}

TEST(OpsListenerTest, MetricsPagePassesPromtool) {
  metrics::RegisterService();
  metrics::RegisterJobs({"wish-reset"});
  RegisterServiceGauges();
  auto l = Listener::Start("127.0.0.1:0", {});
  ASSERT_TRUE(l.ok()) << l.error().text();
  Reply r = get((*l)->Port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* name : {"crontab_vadi_calls_in_flight 0\n", "crontab_db_connections_open ",
                           "crontab_job_runs_total{job=\"wish-reset\",outcome=\"done\"} 0\n"}) {
    EXPECT_NE(r.body.find(name), std::string::npos) << name;
  }
  auto check = testing::CheckWithPromtool(r.body);
  ASSERT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
  EXPECT_EQ(get((*l)->Port(), "/other").status, 404);
}

TEST(OpsListenerTest, HealthzFollowsTheSchedulerLoop) {
  std::atomic<Steady::rep> turn{0};
  Checks checks;
  checks.lastTurn = [&] { return Steady::time_point(Steady::duration(turn.load())); };
  auto l = Listener::Start("127.0.0.1:0", checks);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const int port = (*l)->Port();

  Reply r = get(port, "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the scheduler loop has not started\n");
  turn = (Steady::now() - std::chrono::minutes(3)).time_since_epoch().count();
  r = get(port, "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("has not turned for 18"), std::string::npos) << r.body;

  // A real scheduler whose only entry fires next year still turns.
  cron::Scheduler s;
  ASSERT_TRUE(s.AddFunc("0 0 1 1 *", [] {}).ok());
  s.Start();
  while (s.LastTurn() == Steady::time_point()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  turn = s.LastTurn().time_since_epoch().count();
  r = get(port, "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  s.Stop();
}

// Clients that connect and send nothing, more than the server has threads,
// cannot keep it from answering: their reads time out. A large body is
// refused.
TEST(OpsListenerTest, IdleClientsDoNotHoldTheServer) {
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, nullptr});
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>((*l)->Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  Reply r = get((*l)->Port(), "/healthz");
  EXPECT_EQ(r.status, 200);
  for (int fd : idle) close(fd);

  // A body past the limit is refused, not read.
  httplib::Client c("127.0.0.1", (*l)->Port());
  auto big = c.Post("/metrics", std::string(1 << 20, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

class ReadyzTest : public ::testing::Test {
 protected:
  static std::string section(const char* name, const peers::PeerEnv& env, const char* db) {
    return std::string(name) + ":\n  addr: \"" + peers::Addr(env) + "\"\n  user: \"" +
           env.Get("user") + "\"\n  password: \"" + env.Get("password") + "\"\n  db: " + db + "\n";
  }
};

TEST_F(ReadyzTest, NamesWhatIsNotReadyWithoutSecretsOrAddresses) {
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, [] {
                                             return ServiceNotReady();
                                           }});
  ASSERT_TRUE(l.ok()) << l.error().text();
  const int port = (*l)->Port();

  Reply r = get(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "configuration: not loaded\n");

  auto fixture = peers::Load("mariadb");
  ASSERT_TRUE(fixture.ok());
  auto own = peers::OwnMariaDB::Start();
  ASSERT_TRUE(own.ok()) << own.error().text();
  fakes::VadiPeer vadi("app-ops", "key-ops-secret");

  configs::EntityServer conf;
  conf.MySQLLog = configs::EntityMysql{peers::Addr(*fixture), fixture->Get("user"),
                                       fixture->Get("password"), "log"};
  conf.MysqlExt = configs::EntityMysql{(*own)->Addr(), (*own)->env().Get("user"),
                                       (*own)->env().Get("password"), "h5sdk"};
  conf.VAdi = {"app-ops", "key-ops-secret", "127.0.0.1", vadi.Port()};
  configs::SetConf(conf);
  for (const auto& m : {*conf.MySQLLog, *conf.MysqlExt}) {
    Error opened = db::Init(m.Addr, m.Username, m.Password, {db::WithDB({m.Database})});
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  gsdk::Option o;
  o.IP = "127.0.0.1";
  o.Port = vadi.Port();
  o.AppID = "app-ops";
  o.AuthKey = "key-ops-secret";
  gsdk::Connect(o);

  r = get(port, "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "ok\n");

  (*own)->Freeze();
  vadi.server().Stop();
  for (int i = 0; i < 100 && r.body.find("vadi") == std::string::npos; ++i) {
    r = get(port, "/readyz");
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("vadi: not connected\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("database mysql_ext: no answer to a ping in time\n"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("mysql_log"), std::string::npos) << r.body;
  // A second check while the first ping still hangs waits for that one.
  r = get(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  for (const std::string& hidden :
       {fixture->Get("password"), (*own)->env().Get("password"), std::string("key-ops-secret"),
        (*own)->env().Get("port"), fixture->Get("port"), std::to_string(vadi.Port())}) {
    EXPECT_EQ(r.body.find(hidden), std::string::npos) << "the answer shows a setting";
  }

  // Thawed, the server answers the ping in flight and the next check passes
  // for it again.
  (*own)->Thaw();
  for (int i = 0; i < 100 && r.body.find("mysql_ext") != std::string::npos; ++i) {
    r = get(port, "/readyz");
  }
  EXPECT_EQ(r.body, "vadi: not connected\n");
  db::Close();
}

}  // namespace
}  // namespace crontab::ops
