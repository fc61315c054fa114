// The operator listener over real sockets: its address handling, /metrics
// through promtool, /healthz over a real scheduler, /readyz against the
// fixture's MariaDB, a MariaDB of the test's own that it freezes, and the
// VADI test peer that it stops; and hostile clients: a header flood, slow
// clients beside probes, a connection storm.
#include "internal/ops/ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "pkg/cron/scheduler.h"
#include "pkg/db/db.h"
#include "pkg/metrics/service.h"
#include "testing/memory.h"
#include "testing/peers/db_faults.h"
#include "testing/peers/peers.h"
#include "testing/prometheus/promtool.h"
#include "testing/vadi/vadi_peer.h"
#include "utils/mutex.h"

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

using testing::kSanitized;

size_t Rss() { return testing::ResidentBytes(); }

// A TCP connection to the listener from loopback address `from` (every
// 127.x.y.z is this machine: a client address of its own), with send and
// receive time-outs of `timeout`; -1 when it cannot connect.
int Dial(int port, const char* from = "127.0.0.1",
         std::chrono::seconds timeout = std::chrono::seconds(30)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection (or the receive
// time-out passes), at most `limit` bytes.
std::string ReadAll(int fd, size_t limit = 1 << 20) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The status of the answer to `request` sent whole on a new connection; 0
// when none came.
int StatusOf(int port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = Dial(port, from);
  if (fd < 0) return 0;
  std::string got;
  if (SendAll(fd, request)) got = ReadAll(fd, 64);
  close(fd);
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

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
                           "crontab_job_runs_total{job_name=\"wish-reset\",outcome=\"done\"} 0\n"}) {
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
  while (s.LastTurn() == Steady::time_point())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

  // A body past the limit is refused (read and thrown away: nothing of it
  // is kept).
  httplib::Client c("127.0.0.1", (*l)->Port());
  auto big = c.Post("/metrics", std::string(1 << 20, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// What each request gets, on the headers alone where it is refused.
TEST(OpsListenerTest, RequestsAreAnsweredOrRefusedOnTheirHeaders) {
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, nullptr});
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::string many;
  for (int i = 0; i < 65; ++i) many += "X-Line-" + std::to_string(i) + ": v\r\n";
  const std::string end = "Host: t\r\nConnection: close\r\n\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n" + end, 200},
      {"HEAD /healthz HTTP/1.1\r\n" + end, 200},
      {"GET /healthz HTTP/1.0\r\n\r\n", 200},
      {"GET /readyz HTTP/1.1\r\n" + end, 200},
      {"GET /nothing HTTP/1.1\r\n" + end, 404},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n" + end + "a=1", 404},
      {"DELETE /healthz HTTP/1.1\r\n" + end, 404},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 4097\r\n" + end + std::string(4097, 'b'), 413},
      {"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "3\r\nabc\r\n0\r\n\r\n",
       413},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n" + end, 413},
      {"GET /healthz HTTP/1.1\r\n" + many + end, 431},
      {"GET /healthz HTTP/1.1\r\nX-Big: " + std::string(32 << 10, 'x') + "\r\n" + end, 431},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusOf((*l)->Port(), c.request), c.status) << c.request.substr(0, 60);
  }
  // Two requests on one connection.
  const int fd = Dial((*l)->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /healthz HTTP/1.1\r\n" + end));
  const std::string both = ReadAll(fd);
  close(fd);
  size_t answers = 0;
  for (size_t at = both.find("HTTP/1.1 200"); at != std::string::npos;
       at = both.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << both;
}

// One client sending header lines without end (the tester's flood: 1 GiB
// took the old server to 1.6 GiB for good) is answered 431 once the lines
// fill the connection's memory, and closed; reconnecting again and again
// it holds no more memory while it goes on, nor after, and a probe beside it
// is answered.
TEST(OpsListenerTest, AHeaderFloodHoldsNoMemory) {
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, nullptr});
  ASSERT_TRUE(l.ok()) << l.error().text();
  const int port = (*l)->Port();
  malloc_trim(0);
  const size_t before = Rss();

  std::atomic<bool> flooding{true};
  std::atomic<size_t> peak{before}, sent{0}, connections{0}, refused{0};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), Rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread flood([&] {
    const std::string line = "X-Flood: " + std::string(100, 'f') + "\r\n";
    std::string lines;
    for (int i = 0; i < 64; ++i) lines += line;
    while (sent < (size_t{128} << 20)) {
      const int fd = Dial(port);
      if (fd < 0) break;
      ++connections;
      bool open = SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: t\r\n");
      while (open && sent < (size_t{128} << 20)) {
        open = SendAll(fd, lines);
        if (open) sent += lines.size();
      }
      if (ReadAll(fd, 64).rfind("HTTP/1.1 431", 0) == 0) ++refused;
      close(fd);
    }
  });
  Reply probe;
  for (int i = 0; i < 20 && flood.joinable() && sent < (size_t{8} << 20); ++i) {
    probe = get(port, "/healthz");
    EXPECT_EQ(probe.status, 200);
  }
  flood.join();
  flooding = false;
  sampler.join();
  malloc_trim(0);
  const size_t after = Rss();
  std::printf(
      "header flood: %zu MiB in %zu connections (%zu answered 431); RSS %zu MiB before, "
      "%zu MiB at most during, %zu MiB after\n",
      sent.load() >> 20, connections.load(), refused.load(), before >> 20, peak.load() >> 20,
      after >> 20);
  EXPECT_GE(sent.load(), size_t{128} << 20);
  EXPECT_GT(refused.load(), connections.load() / 2);
  EXPECT_EQ(get(port, "/healthz").status, 200);
  if (!kSanitized) {  // sanitizers keep freed memory in quarantine
    EXPECT_LT(peak.load(), before + (size_t{16} << 20));
    EXPECT_LT(after, before + (size_t{8} << 20));
  }
}

// Clients that send their request a byte at a time (below the idle time-out)
// hold only their own connections: probes beside them are answered, and
// each slow connection is cut at the request deadline.
TEST(OpsListenerTest, SlowClientsDoNotHoldProbes) {
  Limits limits;
  limits.request = std::chrono::seconds(3);
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, nullptr}, limits);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const int port = (*l)->Port();

  // Twice as many slow clients as the old server had threads, per address
  // and from two addresses: 4 x 2 x 2.
  constexpr int kSlow = 16;
  std::atomic<int> started{0}, cut{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, from = i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"] {
      const int fd = Dial(port, from);
      if (fd < 0) return;
      const std::string request =
          "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(1000, 's') + "\r\n\r\n";
      ++started;
      // A byte every 200 ms: 200 s for the whole request, unless cut.
      for (char c : request) {
        if (!SendAll(fd, std::string_view(&c, 1))) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) == 1) break;  // the server ended the connection
      }
      if (ReadAll(fd, 64).empty()) ++cut;  // nothing answered: cut
      close(fd);
    });
  }
  while (started < kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Every probe is answered; the client waits at most the deadline itself.
  Steady::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(3, 0);
    c.set_connection_timeout(3, 0);
    const auto t0 = Steady::now();
    auto r = c.Get("/healthz");
    slowest = std::max(slowest, Steady::now() - t0);
    EXPECT_EQ(r ? r->status : 0, 200) << "probe " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : slow) t.join();
  std::printf("slow clients: %d cut at the deadline; slowest of 10 probes beside them %.1f ms\n",
              cut.load(), std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_EQ(cut.load(), kSlow);
}

// Many connections at once, from one address and from many: one address
// gets no more than its share and a probe from another is answered beside
// it; all of them get no more than the total; the listener serves again once
// they are gone, and holds no memory for them.
TEST(OpsListenerTest, AConnectionStormGetsItsShareOnly) {
  Limits limits;
  limits.connections = 32;
  limits.connectionsPerAddress = 8;
  limits.idle = std::chrono::seconds(60);  // the storm's connections stay
  limits.request = std::chrono::seconds(60);
  limits.threads = 2;
  auto l = Listener::Start("127.0.0.1:0", {[] { return Steady::now(); }, nullptr}, limits);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const int port = (*l)->Port();
  malloc_trim(0);
  const size_t before = Rss();

  // Connects `each` times from every address of `from` (all at once), then
  // asks for a page on every connection and keeps it open: the answers
  // within 3 s (a connection the listener did not take waits, or was closed
  // at once).
  struct Storm {
    Mutex mu;
    std::vector<int> fds GUARDED_BY(mu);
    std::atomic<int> answered{0};
    ~Storm() {
      MutexLock lock(&mu);
      for (int fd : fds) close(fd);
    }
  };
  auto storm = [&](Storm& st, const std::vector<std::string>& from, int each) {
    const auto n = static_cast<std::ptrdiff_t>(from.size()) * each;
    std::latch dialed(n);
    std::vector<std::thread> clients;
    for (const auto& addr : from) {
      for (int i = 0; i < each; ++i) {
        clients.emplace_back([&, addr] {
          const int fd = Dial(port, addr.c_str(), std::chrono::seconds(3));
          dialed.arrive_and_wait();
          if (fd < 0) return;
          {
            MutexLock lock(&st.mu);
            st.fds.push_back(fd);
          }
          if (!SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) return;
          std::string got;
          char buf[256];
          while (got.find("\r\n\r\nok\n") == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
          }
          ++st.answered;
        });
      }
    }
    for (auto& t : clients) t.join();
  };

  {
    Storm one;
    storm(one, {"127.0.0.2"}, 100);
    EXPECT_GE(one.answered.load(), 1);
    EXPECT_LE(one.answered.load(), 8) << "one address got more than its share";
    EXPECT_EQ(StatusOf(port, "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"), 200)
        << "a probe beside one address's storm";
    std::printf("connection storm: %d of 100 connections from one address served\n",
                one.answered.load());
  }
  {
    Storm all;
    std::vector<std::string> many;
    for (int i = 10; i < 30; ++i) many.push_back("127.0.0." + std::to_string(i));
    storm(all, many, 8);  // 160 connections
    EXPECT_GE(all.answered.load(), 1);
    EXPECT_LE(all.answered.load(), 32) << "more than the total";
    std::printf("connection storm: %d of 160 connections from 20 addresses served\n",
                all.answered.load());
  }
  EXPECT_EQ(get(port, "/healthz").status, 200) << "served again after the storm";
  malloc_trim(0);
  if (!kSanitized) {
    EXPECT_LT(Rss(), before + (size_t{8} << 20));
  }
}

class ReadyzTest : public ::testing::Test {
 protected:
  static std::string section(const char* name, const peers::PeerEnv& env, const char* db) {
    return std::string(name) + ":\n  addr: \"" + peers::Addr(env) + "\"\n  user: \"" +
           env.Get("user") + "\"\n  password: \"" + env.Get("password") + "\"\n  db: " + db + "\n";
  }
};

TEST_F(ReadyzTest, NamesWhatIsNotReadyWithoutSecretsOrAddresses) {
  auto l = Listener::Start("127.0.0.1:0",
                           {[] { return Steady::now(); }, [] { return ServiceNotReady(); }});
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
