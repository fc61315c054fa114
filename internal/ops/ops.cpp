#include "internal/ops/ops.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The server: libmicrohttpd's event loops on the listening socket bound
// here, and a reaper thread that cuts connections past their request
// deadline (the library's own time-out counts idle time only).
struct Listener::Impl {
  using Steady = std::chrono::steady_clock;

  // A connection open now: a duplicate of its socket (so that a shutdown
  // never reaches a descriptor the library has closed and reused) and when
  // its request is due.
  struct Conn {
    int fd = -1;
    Steady::time_point deadline;
    bool cut = false;
  };

  // Constant after Start.
  Checks checks;
  Limits limits;
  MHD_Daemon* daemon = nullptr;
  std::thread reaper;

  Mutex mu;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  std::map<MHD_Connection*, Conn> conns GUARDED_BY(mu);

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);  // closes every connection
    {
      MutexLock lock(&mu);
      stopping = true;
    }
    cv.SignalAll();
    if (reaper.joinable()) reaper.join();
    MutexLock lock(&mu);
    for (auto& [c, conn] : conns) close(conn.fd);
  }

  void Reap() EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!stopping) {
      const auto now = Steady::now();
      auto next = now + std::chrono::seconds(1);
      for (auto& [c, conn] : conns) {
        if (conn.cut) continue;
        if (conn.deadline <= now) {
          // The library sees the end of the stream and closes the connection.
          shutdown(conn.fd, SHUT_RDWR);
          conn.cut = true;
        } else if (conn.deadline < next) {
          next = conn.deadline;
        }
      }
      cv.WaitUntil(&mu, next);
    }
  }

  static void OnConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const int fd = info == nullptr ? -1 : fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
      {
        MutexLock lock(&self->mu);
        self->conns[c] = Conn{fd, Steady::now() + self->limits.request, fd < 0};
      }
      self->cv.SignalAll();
      return;
    }
    MutexLock lock(&self->mu);
    auto it = self->conns.find(c);
    if (it == self->conns.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    self->conns.erase(it);
  }

  // An answer sent: the next request on the connection has a deadline of
  // its own.
  static void OnCompleted(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    MutexLock lock(&self->mu);
    auto it = self->conns.find(c);
    if (it != self->conns.end()) it->second.deadline = Steady::now() + self->limits.request;
  }

  static MHD_Result Answer(MHD_Connection* c, unsigned status, const std::string& body,
                           const char* type) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (type != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
  }

  // What a request will be answered, decided on its headers.
  enum class Verdict { kPage, kNotFound, kTooLarge };

  // Called when a request's line and headers are in, then with each piece
  // of its body, then once more at its end. A body is read and thrown away
  // (the request deadline bounds how long), so that the client, still
  // sending, reads the answer that follows it; a client that waits for
  // "100 Continue" is refused at once instead.
  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char*, size_t* upload_size, void** state) {
    static constexpr Verdict kVerdicts[] = {Verdict::kPage, Verdict::kNotFound, Verdict::kTooLarge};
    auto* self = static_cast<Impl*>(cls);
    try {
      if (*state == nullptr) {
        if (MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr) >
            static_cast<int>(self->limits.headerLines)) {
          return Answer(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "", nullptr);
        }
        const Verdict v = Judge(c, method);
        const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Expect");
        if (v == Verdict::kTooLarge && expect != nullptr) {
          return Answer(c, MHD_HTTP_CONTENT_TOO_LARGE, "", nullptr);
        }
        *state = const_cast<Verdict*>(&kVerdicts[static_cast<int>(v)]);
        return MHD_YES;
      }
      if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
      }
      switch (*static_cast<const Verdict*>(*state)) {
        case Verdict::kTooLarge:
          return Answer(c, MHD_HTTP_CONTENT_TOO_LARGE, "", nullptr);
        case Verdict::kNotFound:
          return Answer(c, MHD_HTTP_NOT_FOUND, "", nullptr);
        case Verdict::kPage:
          break;
      }
      return self->Page(c, url);
    } catch (...) {
      return MHD_NO;  // the connection is closed
    }
  }

  // A body over 4 KiB, or of a length not announced, is too large; methods
  // other than GET and HEAD find nothing.
  static Verdict Judge(MHD_Connection* c, std::string_view method) {
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr ||
        (length != nullptr && (std::strlen(length) > 4 || std::atoi(length) > 4096))) {
      return Verdict::kTooLarge;
    }
    if (method != "GET" && method != "HEAD") return Verdict::kNotFound;
    return Verdict::kPage;
  }

  MHD_Result Page(MHD_Connection* c, std::string_view url) const {
    static constexpr char kText[] = "text/plain; charset=utf-8";
    if (url == "/metrics") {
      return Answer(c, MHD_HTTP_OK, metrics::Default().Render(), kExposition);
    }
    if (url == "/healthz") {
      const std::string why = healthz(checks);
      return why.empty() ? Answer(c, MHD_HTTP_OK, "ok\n", kText)
                         : Answer(c, MHD_HTTP_SERVICE_UNAVAILABLE, why + "\n", kText);
    }
    if (url == "/readyz") {
      std::vector<std::string> problems;
      if (checks.notReady) problems = checks.notReady();
      if (problems.empty()) return Answer(c, MHD_HTTP_OK, "ok\n", kText);
      std::string body;
      for (const auto& p : problems) body += p + "\n";
      return Answer(c, MHD_HTTP_SERVICE_UNAVAILABLE, body, kText);
    }
    return Answer(c, MHD_HTTP_NOT_FOUND, "", nullptr);
  }
};

namespace {

// A listening socket on host:port (only SO_REUSEADDR: the library's and
// other servers' SO_REUSEPORT would let a second process share the port),
// and its port; -1 when none of the host's addresses can be bound.
std::pair<int, int> listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {-1, -1};
  std::pair<int, int> out{-1, -1};
  for (addrinfo* a = found; a != nullptr && out.first < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      close(fd);
      continue;
    }
    const int p = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    out = {fd, p};
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(const std::string& addr, Checks checks,
                                                  Limits limits) {
  auto hp = splitAddr(addr);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = *hp;
  const auto [fd, bound] = listenOn(host, port);
  if (fd < 0) {
    return Error("metrics listener: cannot listen on " + addr.substr(0, 80) +
                 " (address malformed, not on this machine, or in use)");
  }
  std::unique_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>();
  Impl& impl = *l->impl_;
  impl.checks = std::move(checks);
  impl.limits = limits;
  l->port_ = bound;
  impl.reaper = std::thread([&impl] { impl.Reap(); });
  const unsigned idle = static_cast<unsigned>(std::max<std::int64_t>(1, limits.idle.count()));
  impl.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &Impl::OnRequest, &impl,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, limits.threads),
      MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits.connectionsPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &impl,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &impl, MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    close(fd);
    return Error("metrics listener: " + addr.substr(0, 80) + " bound but not served");
  }
  return l;
}

Listener::~Listener() = default;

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
