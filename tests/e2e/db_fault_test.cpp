// The service binary against databases that stop answering: a MariaDB server
// of this test's own, frozen with SIGSTOP or holding a table lock, and a
// black-holed port. What the operator needs: start-up ends with status 2 and
// a line naming the database, a stop signal ends a stuck start-up at once
// with status 0, a reload on a frozen database is refused within its time
// limit and the service runs on, a job's statement fails within its time limit while the
// service runs on and takes later reloads, nothing hangs, and no output holds
// a password.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/db/db.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/peers/db_faults.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

using std::chrono::seconds;

// Far above every time limit used here: only a hang gets there.
constexpr seconds kBound{60};

// True when some TCP connection of this machine to 127.0.0.1:`port` is
// established: the service has connected to a frozen server (whose kernel
// still accepts) and waits for its greeting.
bool ConnectedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "01") return true;
  }
  return false;
}

// Limits of the mysql sections in seconds; 0 leaves the key out.
struct Limits {
  int connect = 0;
  int read = 0;
};

class DbFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = peers::OwnMariaDB::Start();
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    db::Close();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(apollo_.Start(), 0);
    WriteAgolloJson(dir_, apollo_.Address());
  }
  void TearDown() override { server_->Thaw(); }

  static std::string Password() { return server_->env().Get("password"); }

  // Brand `tag`, mysql_log and mysql_h5sdk at `addr` with `limits`.
  static std::string Content(const std::string& addr, Limits limits, const std::string& tag,
                             int64_t fishSendMoney = 100) {
    std::string keys;
    if (limits.connect > 0) keys += "\n  connect_timeout: " + std::to_string(limits.connect);
    if (limits.read > 0) keys += "\n  read_timeout: " + std::to_string(limits.read);
    auto section = [&](const char* name, const char* db) {
      return std::string(name) + ":\n  addr: " + YamlQuote(addr) +
             "\n  user: " + YamlQuote(server_->env().Get("user")) +
             "\n  password: " + YamlQuote(Password()) + "\n  db: " + db +
             "\n  max_open: 4\n  max_idle: 2" + keys + "\n";
    };
    return "brand:\n  id: 1\n  tag: " + tag + "\nlog:\n  level: 2\n" + section("mysql_log", "log") +
           section("mysql_h5sdk", "h5sdk") +
           "wish_config: true\nfish_send_money: " + std::to_string(fishSendMoney) + "\n";
  }

  std::unique_ptr<Process> Start(const std::string& fakeTime = "") {
    return std::make_unique<Process>(std::vector<std::string>{CRONTAB_BINARY}, dir_,
                                     ServiceEnv(fakeTime));
  }

  // Waits until the service has logged an error line whose message holds
  // `text`.
  static bool WaitErrorLogged(Process& p, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream out(p.Stdout());
      for (std::string line; std::getline(out, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("lv", "") == "error" &&
            j.value("msg", "").find(text) != std::string::npos) {
          return true;
        }
      }
      if (!p.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static void ExpectNoSecret(Process& p) {
    EXPECT_EQ(p.Stdout().find(Password()), std::string::npos) << "password on standard output";
    EXPECT_EQ(p.Stderr().find(Password()), std::string::npos) << "password on standard error";
  }

  static peers::OwnMariaDB* server_;
  testing::FakeApollo apollo_;
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};
peers::OwnMariaDB* DbFaultTest::server_ = nullptr;

TEST_F(DbFaultTest, StartUpOnADatabaseThatDoesNotAnswerEndsWithStatus2) {
  peers::BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  const struct {
    const char* fault;
    std::string addr;
    Limits limits;
    std::function<void()> hold;
    const char* note;
  } cases[] = {
      {"frozen server, default limits",
       server_->Addr(),
       {},
       [] { server_->Freeze(); },
       "(no answer within the connect time limit of 5s)"},
      {"black-holed port",
       hole.Addr(),
       {2, 3},
       [] {},
       "(no answer within the connect time limit of 2s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    apollo_.PublishContent("crontab.yaml", Content(c.addr, c.limits, "zuno"));
    c.hold();
    auto p = Start();
    auto status = p->Wait(kBound);
    server_->Thaw();
    ASSERT_TRUE(status.has_value()) << "start-up hangs\n" << p->Stdout();
    EXPECT_EQ(*status, 2);
    const std::string err = p->Stderr();
    EXPECT_EQ(err.rfind("database log at " + c.addr + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.note), std::string::npos) << err;
    EXPECT_EQ(p->Stdout().find("niyaogansha"), std::string::npos) << "the service started";
    ExpectNoSecret(*p);
  }
}

TEST_F(DbFaultTest, StopSignalEndsAStartUpStuckOnAFrozenDatabase) {
  const struct {
    int sig;
    const char* desc;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  // A long connect limit: start-up stays stuck for the whole case.
  apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {120, 120}, "zuno"));
  const int port = static_cast<int>(server_->env().GetInt("port"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    server_->Freeze();
    auto p = Start();
    for (int i = 0; i < 200 && !ConnectedTo(port) && p->Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ConnectedTo(port)) << "the service never reached the database\n" << p->Stdout();
    p->Signal(c.sig);
    // Within a couple of seconds, far below the connect limit.
    auto status = p->Wait(seconds(5));
    server_->Thaw();
    ASSERT_TRUE(status.has_value()) << "the stop waits for the stuck start-up\n" << p->Stdout();
    EXPECT_EQ(*status, 0);
    const std::string lines = std::string("receive signal:") + c.desc + ", server start ..." +
                              "receive signal:" + c.desc + ", server stopping ...";
    const std::string out = p->Stdout();
    ASSERT_GE(out.size(), lines.size()) << out;
    EXPECT_EQ(out.substr(out.size() - lines.size()), lines) << out;
    EXPECT_EQ(p->Stderr(), "");
    ExpectNoSecret(*p);
  }
}

// A reload naming a database that does not answer is refused within the
// connect time limit, not never: the service runs on with the configuration
// it had and takes the next reload once the database answers again.
TEST_F(DbFaultTest, ReloadOnAFrozenDatabaseIsRefusedInTime) {
  apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {2, 3}, "zuno"));
  auto p = Start();
  ASSERT_TRUE(p->WaitOutput("niyaogansha\n")) << p->Stdout() << p->Stderr();
  server_->Freeze();
  apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {2, 3}, "zuno", 101));
  const bool refused = p->WaitOutput("refused (mysql_log cannot be opened)", kBound);
  server_->Thaw();
  ASSERT_TRUE(refused) << "the reload hangs\n" << p->Stdout();
  EXPECT_TRUE(p->Running());
  EXPECT_NE(p->Stdout().find("[MODIFY] content"), std::string::npos) << p->Stdout();
  apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {2, 3}, "zuno", 102));
  EXPECT_TRUE(p->WaitOutput("fish_send_money: 102\n", kBound)) << p->Stdout();
  p->Signal(SIGTERM);
  auto status = p->Wait(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Read once the process is gone: its two outputs are read apart.
  const std::string err = p->Stderr();
  EXPECT_EQ(err.rfind("database log at " + server_->Addr() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("(no answer within the connect time limit of 2s)"), std::string::npos) << err;
  ExpectNoSecret(*p);
}

// The wish reset runs at 00:00 (libfaketime starts the service's clock just
// before). libfaketime and the sanitizer runtimes both interpose on the clock:
// these cases run in the plain build only (see db_fault.cmake).
class ScheduledDbFaultTest : public DbFaultTest {};

TEST_F(ScheduledDbFaultTest, AJobOnADatabaseThatStopsAnsweringFailsAndReloadsGoOn) {
  // The test's own hold on the table, on a connection of this process.
  ASSERT_FALSE(
      db::Init(server_->Addr(), server_->env().Get("user"), Password(), {db::WithDB({"h5sdk"})}));
  auto engine = db::Engine("h5sdk");
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  std::shared_ptr<db::Database> holder = *engine;
  Result<db::Tx> lock = Error("not locked");
  const struct {
    const char* fault;
    std::function<void()> hold, release;
  } cases[] = {
      {"frozen server", [] { server_->Freeze(); }, [] { server_->Thaw(); }},
      {"table lock",
       [&] {
         lock = holder->Begin();
         ASSERT_TRUE(lock.ok());
         ASSERT_TRUE(lock->Exec("LOCK TABLES log.wish_user_log READ").ok());
       },
       [&] {
         if (lock.ok()) {
           EXPECT_TRUE(lock->Exec("UNLOCK TABLES").ok());
           EXPECT_FALSE(lock->Commit());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {2, 3}, "brivel"));
    auto p = Start("2046-12-14 23:59:55");  // only the wish reset runs at 00:00
    ASSERT_TRUE(p->WaitOutput("wolaiye\n")) << p->Stdout() << p->Stderr();
    c.hold();
    // The wish reset's statement fails within a time limit: the read limit
    // on a connection it holds, or the connect limit on a new one (the
    // start-up's look at the gift intents may hold the idle one).
    const bool failed = WaitErrorLogged(*p, "errError 2013");
    c.release();
    EXPECT_TRUE(failed) << "the job's statement hangs\n" << p->Stdout();
    ASSERT_TRUE(p->Running()) << p->Stderr();

    // Later reloads are set up: the second change block comes only after the
    // first reload has opened its databases.
    for (int64_t money : {101, 102}) {
      apollo_.PublishContent("crontab.yaml", Content(server_->Addr(), {2, 3}, "brivel", money));
      EXPECT_TRUE(p->WaitOutput("fish_send_money: " + std::to_string(money) + "\n", kBound))
          << p->Stdout();
    }
    EXPECT_TRUE(p->Running()) << p->Stderr();
    p->Signal(SIGTERM);
    auto status = p->Wait(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    ExpectNoSecret(*p);
  }
}

}  // namespace
}  // namespace crontab::e2e
