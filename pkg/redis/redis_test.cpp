// The Redis client against real servers (the "redis" fixture: one open server
// and one that requires a password) and against servers that are missing,
// refuse or never answer.
#include "pkg/redis/redis.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/log/log_capture.h"
#include "testing/peers/peers.h"

namespace crontab::redis {
namespace {

using std::chrono::milliseconds;

// A loopback TCP server that counts the connections it accepts. A refusing
// one is bound but not listening; a silent one accepts and never answers; a
// ponging one answers every read with one "+PONG" status reply.
class LoopbackServer {
 public:
  enum Mode { kRefuse, kSilent, kPong };

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  explicit LoopbackServer(Mode mode) : mode_(mode), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket stays bound, which keeps the port reserved while connections to it are refused.
    // No pipe or thread exists in this mode.
    if (mode_ == kRefuse) return;
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The pipe must exist before the thread starts, because Serve polls its read end from the
    // first round.
    EXPECT_EQ(::pipe(wake_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    // Joinable only in the modes that started a thread. One byte in the pipe ends the poll, and
    // the descriptors are closed after the join so that Serve never polls a closed one.
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  // Runs on the server's own thread. The list of connections is local to it, so the accepted count
  // is the only thing it changes that the test thread reads.
  void Serve() {
    std::vector<int> conns;
    for (;;) {
      // Rebuilt each round in a fixed layout: index 0 is the listening socket, 1 the wake pipe,
      // and the connections start at 2.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the connections, so a stop request wins over traffic that is still
      // waiting.
      if (fds[1].revents != 0) break;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[512];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // 0 means the client closed its end and a negative value an error; both end the
        // connection. The erase changes conns and not fds, so the indexes of this loop stay valid.
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        } else if (mode_ == kPong) {
          (void)!::write(fds[i].fd, "+PONG\r\n", 7);
        }
      }
      // Accepts one connection per round; if more are waiting, poll reports the socket again at
      // once.
      if ((fds[0].revents & POLLIN) != 0) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns.push_back(c);
          ++accepted_;
        }
      }
    }
    for (int c : conns) ::close(c);
  }

  const Mode mode_;
  const int fd_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class RedisTest : public ::testing::Test {
 protected:
  // The ASSERTs stop a test before its body when the fixture's server settings or the log capture
  // are not available.
  void SetUp() override {
    auto env = peers::Load("redis");
    ASSERT_TRUE(env.ok()) << env.error().text();
    env_ = *env;
    ASSERT_FALSE(log_.InitError()) << log_.InitError().text();
  }

  // The log lines written so far.
  std::vector<std::string> Lines() const {
    // Splits the whole captured text on each call, so the result grows with every line logged
    // during the test.
    std::istringstream in(log_.Text());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  Options Open(int64_t db = 0) const {
    Options o;
    o.Addr = peers::Addr(env_);
    o.DB = db;
    return o;
  }
  // The same host as Open() but the port of the server that requires a password. An empty password
  // means that no AUTH is sent, which is how the NOAUTH case arises.
  Options Auth(std::string password) const {
    Options o;
    o.Addr = peers::Addr(env_, "auth_port");
    o.Password = std::move(password);
    return o;
  }

  peers::PeerEnv env_;
  log::LogCapture log_;  // info level
};

TEST_F(RedisTest, LogsOneInfoLinePerInit) {
  LoopbackServer closed(LoopbackServer::kRefuse);
  LoopbackServer silent(LoopbackServer::kSilent);
  Options refused;
  refused.Addr = closed.Addr();
  Options port0;
  port0.Addr = "127.0.0.1:0";
  Options hung;
  hung.Addr = silent.Addr();
  // Shortened from the default 3 s so that the case which must time out ends quickly.
  hung.ReadTimeout = milliseconds(200);
  Options with_password_for_open = Open();
  with_password_for_open.Password = "not-needed-x";

  const struct {
    const char* name;
    Options options;
    const char* want_msg_prefix;
  } cases[] = {
      {"up", Open(), "redis-init:PONG"},
      {"up, database 3", Open(3), "redis-init:PONG"},
      {"password accepted", Auth(env_.Get("auth_password")), "redis-init:PONG"},
      {"wrong password", Auth("wrong-password-x"), "失败:WRONGPASS"},
      {"password missing", Auth(""), "失败:NOAUTH"},
      {"password the server does not want", with_password_for_open, "失败:ERR AUTH"},
      {"database out of range", Open(100000), "失败:ERR DB index is out of range"},
      {"refused", refused, "失败:dial tcp 127.0.0.1:"},
      {"port 0", port0, "失败:dial tcp 127.0.0.1:0"},
      {"never answers", hung, "失败:redis 127.0.0.1:"},
  };
  // Number of lines expected before the current case. Each init must add exactly one, so the third
  // case has to find three.
  size_t seen = 0;
  for (const auto& c : cases) {
    initRedisWith(c.options);  // never throws, whatever the server does
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), seen + 1) << c.name << "\n" << log_.Text();
    const std::string& line = lines.back();
    ++seen;
    // Failed pings are logged at info level too, so this holds for every row of the table.
    EXPECT_NE(line.find("\"lv\":\"info\""), std::string::npos) << c.name << ": " << line;
    // Searching for the msg key together with the prefix ties the text to the beginning of the
    // message. Only a prefix is compared because the rest may vary, such as the port of the
    // refusing server.
    EXPECT_NE(line.find(std::string("\"msg\":\"") + c.want_msg_prefix), std::string::npos)
        << c.name << ": " << line;
    ASSERT_NE(RDB(), nullptr);
    EXPECT_EQ(RDB()->options().Addr, c.options.Addr);  // kept even when the ping failed
  }
  // Searches everything logged over all cases, so a password that leaked into any message, also
  // one from a failed AUTH, is found.
  const std::string all = log_.Text();
  EXPECT_EQ(all.find(env_.Get("auth_password")), std::string::npos);
  EXPECT_EQ(all.find("wrong-password-x"), std::string::npos);
  EXPECT_EQ(all.find("not-needed-x"), std::string::npos);
}

TEST_F(RedisTest, AReplacedClientStaysUsableForItsHolder) {
  initRedisWith(Open());
  // This copy keeps the first client alive when the second init replaces it; without it the client
  // would be destroyed at the swap.
  auto first = RDB();
  ASSERT_NE(first, nullptr);
  initRedisWith(Auth(env_.Get("auth_password")));
  auto second = RDB();
  EXPECT_NE(first, second);
  // Goes to the open server while the current client already points to the other one, so the two
  // do not share a connection.
  auto pong = first->Ping();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(*pong, "PONG");

  // One client shared by several threads.
  std::vector<std::thread> threads;
  // The threads only count failures and the main thread checks the sum after the joins: 4 threads
  // with 20 pings each make 80 calls on one connection.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = second->Ping();
        if (!r.ok() || *r != "PONG") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RedisTest, DropsABrokenConnectionAndKeepsAHealthyOne) {
  LoopbackServer silent(LoopbackServer::kSilent);
  Options hung;
  hung.Addr = silent.Addr();
  hung.ReadTimeout = milliseconds(100);
  Client client(hung);
  // Dialling succeeds and the PING is sent, but no reply comes within 100 ms. The first call thus
  // drops its connection and the second has to make a new one, which gives the two accepted
  // connections expected below.
  EXPECT_FALSE(client.Ping().ok());
  EXPECT_FALSE(client.Ping().ok());
  // The kernel completes a connection before the server accepts it.
  for (int n = 0; n < 500 && silent.Accepted() < 2; ++n) {
    // Waits for the server thread to catch up, at most 500 rounds of 10 ms, or 5 s.
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(silent.Accepted(), 2) << "the timed-out connection is dropped, not reused";

  LoopbackServer pong(LoopbackServer::kPong);
  Options up;
  up.Addr = pong.Addr();
  Client good(up);
  for (int n = 0; n < 5; ++n) {
    auto r = good.Ping();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "PONG");
  }
  // Every answered ping went over an accepted connection.
  EXPECT_EQ(pong.Accepted(), 1) << "one connection kept between calls";
}

// Keys and values travel as arguments: blanks, line breaks and protocol
// text in them are data, never commands.
TEST_F(RedisTest, SetNXGetAndSetKeepKeysAndValuesAsData) {
  Client c(Open(3));
  // The process id keeps runs that share a server from meeting each other's keys. The rest of the
  // key has the form of a Redis protocol request for PING, which would be taken for a command if
  // the key were pasted into the stream unescaped.
  const std::string key = "crontab:test:" + std::to_string(::getpid()) + " a\r\n*1\r\n$4\r\nPING";
  // The length is given because the literal contains a zero byte: 4 bytes up to the first line
  // break, 8 for the word, 2 for the next break, then the zero and the x make 16. Without it the
  // string would end after 14.
  const std::string value("v \r\nFLUSHALL\r\n\0x", 16);
  auto gone = c.Get(key);
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  EXPECT_FALSE(gone->has_value());

  auto first = c.SetNX(key, value, std::chrono::seconds(60));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  // A refused SetNX is still a successful call, so ok() is true and the answer is false. The Get
  // below shows that "other" was not stored.
  auto second = c.SetNX(key, "other", std::chrono::seconds(60));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto got = c.Get(key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, value);

  // Set returns an Error, which is false when there was none. Unlike SetNX it overwrites the
  // existing key.
  ASSERT_FALSE(c.Set(key, "replaced"));
  EXPECT_EQ(**c.Get(key), "replaced");
}

TEST_F(RedisTest, CommandsFailCleanlyWithoutAServer) {
  LoopbackServer refusing(LoopbackServer::kRefuse);
  Options o;
  o.Addr = refusing.Addr();
  Client c(o);
  EXPECT_FALSE(c.SetNX("k", "v", std::chrono::seconds(1)).ok());
  EXPECT_FALSE(c.Get("k").ok());
  // An Error is true when it holds a failure, so this expects the call to fail, just as the two
  // !ok() checks above do.
  EXPECT_TRUE(c.Set("k", "v"));
}

}  // namespace
}  // namespace crontab::redis
