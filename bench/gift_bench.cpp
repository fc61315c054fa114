// Card gift benchmarks, against a MariaDB server of their own (started with
// testing/peers/mariadb.sh in a temporary folder, stopped at the end) and the
// VADI test peer in this process, both on loopback:
//
// 1. BM_GiftStep: one user's gift step, as the job runs it (the user's gift
//    intent and gift row looked up, GetProp, the intent written and
//    committed, OpDataX, then the row and the intent's settlement in one
//    transaction), over 10,000 users.
// 2. BM_DirectRoundTrips, the baseline: the same round trips made directly
//    on the same server and login (the two lookups, the intent's INSERT,
//    START TRANSACTION, the row's INSERT, the intent's UPDATE and COMMIT as
//    plain text statements on one connection of the MariaDB client library),
//    and the GetProp and OpDataX requests as two raw frames (the client's
//    bytes, signed prefix included) over one blocking socket to the same
//    peer. The ratio of the two is the cost of our layers per user.
//    BM_DirectRoundTripsWithoutIntent, the round trips of a step without an
//    intent (a transaction around GetProp, the row and OpDataX), says what
//    the intent itself costs.
// 3. The two halves of each, to tell where the difference lies:
//    BM_StepDatabase (the transaction and the row through the registry's
//    engine: BEGIN, the INSERT as a prepared statement with its values
//    bound, COMMIT, each in the statement log) against BM_DirectDatabase
//    (the three text statements), and BM_StepVadi (GetProp and OpDataX
//    through the VADI facade) against BM_DirectFrames (the two raw frames).
// 4. BM_GiftJob: the whole monthly job over a pay table of 10,000 users,
//    one user at a time as the job does it; users_per_second.
//
// The statement log writes a line per statement to standard output: run it
// as `gift_bench >/dev/null` and read the table on standard error, or with
// --benchmark_format=json --benchmark_out=FILE.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/card_gift.h"
#include "api/jobs.h"
#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "internal/models/gift_intent.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "testing/peers/peers.h"
#include "testing/vadi/vadi_peer.h"
#include "utils/md5.h"

namespace {

using namespace crontab;

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-key";
constexpr int kUsers = 10000;

// The benchmark's own MariaDB server; stopped when the program ends.
class Database {
 public:
  Database() {
    state_ = "/tmp/crontab-gift-bench-" + std::to_string(::getpid());
    if (std::system((script() + " start " + state_ + " >/dev/null").c_str()) != 0) {
      throw std::runtime_error("gift_bench: the MariaDB server did not start");
    }
    std::ifstream in(state_ + "/mariadb.env");
    std::stringstream text;
    text << in.rdbuf();
    auto env = peers::ParseEnv(text.str());
    if (!env.ok()) throw std::runtime_error("gift_bench: " + env.error().text());
    env_ = *env;
  }
  // Stops the server and removes its folder (data, socket, log).
  ~Database() {
    (void)std::system((script() + " stop " + state_ + " >/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }
  const peers::PeerEnv& env() const { return env_; }

 private:
  static std::string script() { return std::string(CRONTAB_SOURCE_DIR) + "/testing/peers/mariadb.sh"; }
  std::string state_;
  peers::PeerEnv env_;
};

// Everything the benchmarks share, set up once.
struct World {
  Database db;
  fakes::VadiPeer peer{kApp, kKey};

  World() {
    Error err = db::Init(peers::Addr(db.env()), db.env().Get("user"), db.env().Get("password"),
                         {db::WithDB({"log"}), db::WithMaxIdle(2), db::WithParam("parseTime", "True"),
                          db::TimeZone("Asia/Shanghai")});
    if (err) throw std::runtime_error("gift_bench: " + err.text());
    auto log = db::Engine("log");
    if (!log.ok() || !(*log)->Exec(models::GiftIntentDDL()).ok()) {
      throw std::runtime_error("gift_bench: the gift intent table cannot be made");
    }
    gsdk::Option o;
    o.IP = "127.0.0.1";
    o.Port = peer.Port();
    o.AppID = kApp;
    o.AuthKey = kKey;
    gsdk::Connect(o);
    peer.server().SetRecordRequests(false);
  }
};

// Made by the first benchmark that runs; main deletes it, which stops the
// database server (a process of its own).
World* theWorld = nullptr;

World& world() {
  if (theWorld == nullptr) theWorld = new World();
  return *theWorld;
}

int64_t nextUser = 10'000'000;

void BM_GiftStep(benchmark::State& state) {
  world();
  for (auto _ : state) {
    if (api::commGive(++nextUser, 2500) != api::GiftOutcome::kGiven) {
      state.SkipWithError("a gift was not given");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GiftStep)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One blocking socket to the peer, speaking frames.
class RawFrames {
 public:
  explicit RawFrames(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("gift_bench: cannot reach the peer");
    }
  }
  ~RawFrames() { ::close(fd_); }

  // Sends one frame and reads the reply frame; false on a broken stream.
  bool RoundTrip(const std::string& body) {
    std::string frame(8, '\0');
    const uint32_t len = htonl(static_cast<uint32_t>(body.size()) | 0x80000000u);
    const uint32_t id = htonl(++id_);
    std::memcpy(frame.data(), &len, 4);
    std::memcpy(frame.data() + 4, &id, 4);
    frame += body;
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      return false;
    }
    char head[8];
    if (!readFull(head, 8)) return false;
    uint32_t n;
    std::memcpy(&n, head, 4);
    reply_.resize(ntohl(n) & 0x7fffffffu);
    return readFull(reply_.data(), reply_.size()) && !reply_.empty() && reply_[0] == 'R';
  }

 private:
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_;
  uint32_t id_ = 0;
  std::string reply_;
};

std::string signedPrefix() {
  const std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  return std::string(kApp) + "|" + t + "|" + utils::Md5Sum(std::string(kApp) + "&" + t + "&" + kKey) +
         std::string(1, '\0');
}

// One connection of the MariaDB client library to the benchmark's server.
class DirectConnection {
 public:
  explicit DirectConnection(const peers::PeerEnv& env) : conn_(mysql_init(nullptr)) {
    if (mysql_real_connect(conn_, env.Get("host").c_str(), env.Get("user").c_str(),
                           env.Get("password").c_str(), "log",
                           static_cast<unsigned>(env.GetInt("port")), nullptr, 0) == nullptr) {
      throw std::runtime_error(std::string("gift_bench: ") + mysql_error(conn_));
    }
  }
  ~DirectConnection() { mysql_close(conn_); }
  // Runs one statement and reads its rows, if any.
  bool Query(const std::string& sql) {
    if (mysql_query(conn_, sql.c_str()) != 0) return false;
    if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
    return mysql_errno(conn_) == 0;
  }

 private:
  MYSQL* conn_;
};

std::string directInsert(const std::string& user) {
  return "INSERT INTO log.receivecardlog (userid,data_value,created_at,create_date,`before`,"
         "`after`) VALUES (" +
         user + ",2500,'2047-01-01 00:00:00','204701',0,2500)";
}
std::string getPropFrame(const std::string& prefix, const std::string& user) {
  return prefix + "Cs7\"GetProp\"a2{i" + user + ";a1{i258;}}z";
}
std::string opDataXFrame(const std::string& prefix, const std::string& user) {
  return prefix + "Cs7\"OpDataX\"a5{s11\"receivecard\"i" + user + ";m1{i258;i2500;}0a{}}z";
}

// The round trips of one step with its intent, each statement as text.
bool directStep(DirectConnection& conn, RawFrames& frames, const std::string& user) {
  const std::string prefix = signedPrefix();
  const std::string month = "'204701'";
  return conn.Query("SELECT id, userid, month, cards, count_before, state, holder, CAST(created_at "
                    "AS CHAR) AS since, TIMESTAMPDIFF(SECOND, created_at, NOW(3)) AS age, "
                    "evidence FROM log.crontab_gift_intent WHERE userid = " + user +
                    " AND month = " + month) &&
         conn.Query("SELECT id FROM log.receivecardlog WHERE userid = " + user +
                    " AND create_date = " + month + " LIMIT 1") &&
         frames.RoundTrip(getPropFrame(prefix, user)) &&
         conn.Query("INSERT INTO log.crontab_gift_intent (userid, month, cards, count_before, "
                    "state, holder) VALUES (" + user + ", " + month +
                    ", 2500, 0, 'pending', 'bench:1:1/run')") &&
         frames.RoundTrip(opDataXFrame(prefix, user)) && conn.Query("START TRANSACTION") &&
         conn.Query("UPDATE log.crontab_gift_intent SET state = 'given', settled_at = NOW(3), "
                    "evidence = 'confirmed by the service' WHERE userid = " + user +
                    " AND month = " + month + " AND state = 'pending'") &&
         conn.Query(directInsert(user)) && conn.Query("COMMIT");
}

void BM_DirectRoundTrips(benchmark::State& state) {
  World& w = world();
  DirectConnection conn(w.db.env());
  RawFrames frames(w.peer.Port());
  for (auto _ : state) {
    if (!directStep(conn, frames, std::to_string(++nextUser))) {
      state.SkipWithError("a direct round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectRoundTrips)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectRoundTripsWithoutIntent(benchmark::State& state) {
  World& w = world();
  DirectConnection conn(w.db.env());
  RawFrames frames(w.peer.Port());
  for (auto _ : state) {
    const std::string user = std::to_string(++nextUser);
    const std::string prefix = signedPrefix();
    const bool ok = conn.Query("START TRANSACTION") && frames.RoundTrip(getPropFrame(prefix, user)) &&
                    conn.Query(directInsert(user)) && frames.RoundTrip(opDataXFrame(prefix, user)) &&
                    conn.Query("COMMIT");
    if (!ok) {
      state.SkipWithError("a direct round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectRoundTripsWithoutIntent)
    ->Iterations(kUsers)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_StepDatabase(benchmark::State& state) {
  world();
  auto engine = db::Engine("log");
  if (!engine.ok()) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  const std::shared_ptr<db::Database>& log = *engine;
  for (auto _ : state) {
    auto tx = log->Begin();
    bool ok = tx.ok() && tx->Exec("INSERT INTO log.receivecardlog (userid,data_value,created_at,"
                                  "create_date,`before`,`after`) VALUES (?,?,?,?,?,?)",
                                  {++nextUser, int64_t{2500}, std::string("2047-01-01 00:00:00"),
                                   std::string("204701"), int64_t{0}, int64_t{2500}})
                             .ok();
    if (!ok || tx->Commit()) {
      state.SkipWithError("the database part failed");
      break;
    }
  }
}
BENCHMARK(BM_StepDatabase)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectDatabase(benchmark::State& state) {
  DirectConnection conn(world().db.env());
  for (auto _ : state) {
    if (!conn.Query("START TRANSACTION") || !conn.Query(directInsert(std::to_string(++nextUser))) ||
        !conn.Query("COMMIT")) {
      state.SkipWithError("the direct statements failed");
      break;
    }
  }
}
BENCHMARK(BM_DirectDatabase)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StepVadi(benchmark::State& state) {
  world();
  for (auto _ : state) {
    auto v = gsdk::Client();
    const int64_t user = ++nextUser;
    (void)v->GetProp(hprose::Value(user), {258});
    if (!v->OpDataX("receivecard", hprose::Value(user), {{258, 2500}}, {})) {
      state.SkipWithError("the gift was refused");
      break;
    }
  }
}
BENCHMARK(BM_StepVadi)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectFrames(benchmark::State& state) {
  RawFrames frames(world().peer.Port());
  for (auto _ : state) {
    const std::string user = std::to_string(++nextUser);
    const std::string prefix = signedPrefix();
    if (!frames.RoundTrip(getPropFrame(prefix, user)) ||
        !frames.RoundTrip(opDataXFrame(prefix, user))) {
      state.SkipWithError("a raw frame failed");
      break;
    }
  }
}
BENCHMARK(BM_DirectFrames)->Iterations(kUsers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GiftJob(benchmark::State& state) {
  world();
  // The job of 1 January 2048 reads pay_4712.
  auto engine = db::Engine("log");
  if (!engine.ok()) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  const std::shared_ptr<db::Database>& log = *engine;
  (void)log->Exec("CALL log.create_pay_table('4712')");
  (void)log->Exec("DELETE FROM log.pay_4712");
  std::string values;
  for (int i = 0; i < kUsers; ++i) {
    if (!values.empty()) values += ',';
    values += "(" + std::to_string(20'000'000 + i) + ",258,2500,2)";
  }
  auto filled =
      log->Exec("INSERT INTO log.pay_4712 (userid, dataid, data_value, status) VALUES " + values);
  if (!filled.ok()) {
    state.SkipWithError(filled.error().text().c_str());
    return;
  }
  clock::ScopedClock clockAt(
      ctime::Time::Date(2048, 1, 1, 0, 0, 0, 0, ctime::Zone::Local()).ToSys());
  for (auto _ : state) api::AtuoReceiveCard();
  state.counters["users_per_second"] =
      benchmark::Counter(static_cast<double>(kUsers) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GiftJob)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete theWorld;
  return 0;
}
