#include "internal/ops/ops.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "pkg/db/db.h"
#include "pkg/metrics/metrics.h"
#include "utils/host.h"
#include "utils/mutex.h"

namespace crontab::ops {
namespace {

constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";

Result<std::pair<std::string, int>> splitAddr(const std::string& addr) {
  const Error bad("metrics listener: cannot listen on " + addr.substr(0, 80) +
                  " (metrics.addr wants host:port)");
  std::string host, port;
  if (!utils::SplitHostPort(addr, host, port) || host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return bad;
  }
  const int p = std::stoi(port);
  if (p > 65535) return bad;
  return std::make_pair(host, p);
}

std::string healthz(const Checks& checks) {
  if (!checks.lastTurn) return "no scheduler";
  const auto last = checks.lastTurn();
  if (last == std::chrono::steady_clock::time_point()) return "the scheduler loop has not started";
  const auto age = std::chrono::steady_clock::now() - last;
  if (age > checks.turnLimit) {
    return "the scheduler loop has not turned for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " s";
  }
  return "";
}

// One database's pings: at most one in flight; checks wait for it.
struct PingState {
  Mutex mu;
  CondVar cv;
  bool running GUARDED_BY(mu) = false;
  uint64_t finished GUARDED_BY(mu) = 0;  // pings finished
  bool lastOK GUARDED_BY(mu) = false;
};

std::shared_ptr<PingState> pingState(const std::string& section) {
  struct States {
    Mutex mu;
    std::map<std::string, std::shared_ptr<PingState>> bySection GUARDED_BY(mu);
  };
  static auto* states = new States;  // never destroyed: detached pings use it
  MutexLock lock(&states->mu);
  auto& s = states->bySection[section];
  if (!s) s = std::make_shared<PingState>();
  return s;
}

// A ping of `database` started now, or the one in flight; wait with
// pingResult.
struct PendingPing {
  std::string section;
  std::shared_ptr<PingState> st;
  uint64_t want = 0;  // the ping whose end answers this check
};

PendingPing startPing(const std::string& section, const std::string& database) {
  PendingPing p{section, pingState(section), 0};
  MutexLock lock(&p.st->mu);
  p.want = p.st->finished + 1;
  if (!p.st->running) {
    p.st->running = true;
    // Detached: a ping to a frozen server may block up to the connection's
    // read limit (30 s), and no check waits for it past its deadline. It
    // holds its own state and the registry's engine, nothing of the caller.
    std::thread([st = p.st, database] {
      bool ok = false;
      if (auto engine = db::Engine(database); engine.ok()) ok = !(*engine)->Ping();
      MutexLock done(&st->mu);
      st->running = false;
      st->lastOK = ok;
      ++st->finished;
      st->cv.SignalAll();
    }).detach();
  }
  return p;
}

// "" when the ping answered by `deadline`, else the reason.
std::string pingResult(const PendingPing& p, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(&p.st->mu);
  while (p.st->finished < p.want) {
    if (!p.st->cv.WaitUntil(&p.st->mu, deadline) && p.st->finished < p.want) {
      return "database " + p.section + ": no answer to a ping in time";
    }
  }
  return p.st->lastOK ? "" : "database " + p.section + ": the ping failed";
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(const std::string& addr, Checks checks) {
  auto hp = splitAddr(addr);
  if (!hp.ok()) return hp.error();
  std::unique_ptr<Listener> l(new Listener());
  l->server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *l->server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(4); };
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_idle_interval(0, 100000);
  s.set_keep_alive_max_count(10);
  s.set_keep_alive_timeout(5);
  s.set_payload_max_length(4096);
  // cpp-httplib's default sets SO_REUSEPORT, which lets a second process of
  // the same user bind the same port and take half the connections: only
  // SO_REUSEADDR here, so a port in use is an error.
  s.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  s.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Default().Render(), kExposition);
  });
  s.Get("/healthz", [checks](const httplib::Request&, httplib::Response& res) {
    const std::string why = healthz(checks);
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? "ok\n" : why + "\n", "text/plain; charset=utf-8");
  });
  s.Get("/readyz", [checks](const httplib::Request&, httplib::Response& res) {
    std::vector<std::string> problems;
    if (checks.notReady) problems = checks.notReady();
    std::string body;
    for (const auto& p : problems) body += p + "\n";
    res.status = problems.empty() ? 200 : 503;
    res.set_content(problems.empty() ? "ok\n" : body, "text/plain; charset=utf-8");
  });

  const auto& [host, port] = *hp;
  if (port == 0) {
    l->port_ = s.bind_to_any_port(host);
  } else {
    l->port_ = s.bind_to_port(host, port) ? port : -1;
  }
  if (l->port_ <= 0) {
    return Error("metrics listener: cannot listen on " + addr.substr(0, 80) +
                 " (address malformed, not on this machine, or in use)");
  }
  l->thread_ = std::thread([&s] { s.listen_after_bind(); });
  // Serving only once the loop runs: before that the server's stop does
  // nothing, and a Listener destroyed at once would wait for ever.
  for (int i = 0; i < 500 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!s.is_running()) {
    s.stop();
    l->thread_.join();
    return Error("metrics listener: " + addr.substr(0, 80) + " bound but not served");
  }
  return l;
}

Listener::~Listener() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ServiceNotReady(std::chrono::steady_clock::duration pingLimit) {
  std::vector<std::string> out;
  if (!configs::Loaded()) {
    out.push_back("configuration: not loaded");
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + pingLimit;
  const std::pair<const char*, std::optional<configs::EntityMysql>> sections[] = {
      {"mysql_ext", configs::GetExtDB()},
      {"mysql_log", configs::GetLogMysql()},
      {"mysql_h5sdk", configs::GetH5sdkMysql()},
  };
  // The pings of the databases run side by side, all within one deadline.
  std::vector<PendingPing> pings;
  for (const auto& [section, conf] : sections) {
    if (conf && !conf->Addr.empty()) pings.push_back(startPing(section, conf->Database));
  }
  for (const auto& p : pings) {
    if (std::string why = pingResult(p, deadline); !why.empty()) out.push_back(why);
  }
  if (!configs::GetVAdi().Addr.empty()) {
    auto vadi = gsdk::DefaultInstance();
    if (!vadi || !vadi->Connected()) out.push_back("vadi: not connected");
  }
  return out;
}

void RegisterServiceGauges() {
  metrics::Registry& r = metrics::Default();
  r.AddGaugeFunc("crontab_vadi_calls_in_flight", "VADI calls in progress.", [] {
    auto in = gsdk::DefaultInstance();
    return in ? static_cast<double>(in->GetConcurrent()) : 0.0;
  });
  r.AddGaugeFunc("crontab_vadi_calls_in_flight_max", "The most VADI calls in progress at once.",
                 [] {
                   auto in = gsdk::DefaultInstance();
                   return in ? static_cast<double>(in->GetMaxConcurrent()) : 0.0;
                 });
  r.AddGaugeFunc("crontab_db_connections_in_use",
                 "Database connections in use, over all databases.", [] {
                   double n = 0;
                   for (const auto& e : db::Engines()) n += static_cast<double>(e->Stats().InUse);
                   return n;
                 });
  r.AddGaugeFunc("crontab_db_connections_open",
                 "Database connections open (in use and idle), over all databases.", [] {
                   double n = 0;
                   for (const auto& e : db::Engines()) n += static_cast<double>(e->Stats().Open);
                   return n;
                 });
}

}  // namespace crontab::ops
