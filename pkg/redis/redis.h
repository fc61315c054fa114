// The Redis client of the service. The service opens one from section redis5
// at start-up and on every reload (cmd/crontab: initRedis), pings it once and
// keeps it as the process's `RDB`; the firings use it for their claims and
// their ledger (internal/runs), and each job's context carries it.
//
// A client holds its settings and at most one connection, made on first use
// with a dial time limit; every new connection sends AUTH (when a password is
// set) and SELECT (when the database number is not 0) before anything else. A
// connection that failed is dropped and made again on the next call. The
// password is only ever sent to the server: it is never logged or part of an
// error text. Every command goes out as an argument vector, so keys and
// values are sent as they are and never read as command text.
//
// Thread-safety: a Client may be used from several threads (calls are
// serialised on its one connection). `RDB` and `initRedisWith` may be called from
// any thread; `initRedisWith` puts the new client in place in one step, and a
// replaced client is closed when its last user drops it.
//
// Example:
//   redis::Options o;
//   o.Addr = "10.0.0.7:6379";
//   redis::initRedisWith(o);                       // logs the ping's outcome
//   if (auto c = redis::RDB()) auto pong = c->Ping();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

struct redisContext;
struct redisReply;

namespace crontab::redis {

struct Options {
  std::string Addr;      // host:port
  std::string Password;  // empty for none
  int64_t DB = 0;        // selected on every new connection
  // Default: 5 s. Limit for making the TCP connection.
  std::chrono::milliseconds DialTimeout{5000};
  // Default: 3 s. Limit for each command's write and reply.
  std::chrono::milliseconds ReadTimeout{3000};
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends PING; the server's status reply (normally "PONG") or the failure:
  // the connection could not be made, AUTH or SELECT were refused, or the
  // command failed or timed out.
  Result<std::string> Ping() EXCLUDES(mu_);

  // SET key value NX EX ttl: true when this call set the key, false when it
  // existed already.
  Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl);
  // GET key: the value, or nothing when the key does not exist.
  Result<std::optional<std::string>> Get(std::string_view key);
  // SET key value, without expiry.
  Error Set(std::string_view key, std::string_view value);
  // SET key value EX ttl: the key with an expiry, whether it existed or not.
  Error SetEX(std::string_view key, std::string_view value, std::chrono::seconds ttl);
  // DEL key: how many keys were removed (0 or 1).
  Result<int64_t> Del(std::string_view key);
  // EVAL script 1 key arg...: the script's integer reply (nil counts as 0),
  // so that a read-modify-write of one key happens in one step on the
  // server.
  Result<int64_t> Eval(std::string_view script, std::string_view key, std::string_view arg);
  Result<int64_t> Eval(std::string_view script, std::string_view key,
                       std::initializer_list<std::string_view> args);

  const Options& options() const { return options_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };

  Error connectLocked() REQUIRES(mu_);
  // Sends one command on the connection (made first when there is none); a
  // failed exchange drops the connection. Error replies become errors.
  Result<std::shared_ptr<redisReply>> command(std::initializer_list<std::string_view> argv)
      EXCLUDES(mu_);
  Result<std::shared_ptr<redisReply>> command(const std::vector<std::string_view>& argv)
      EXCLUDES(mu_);

  const Options options_;  // constant after construction
  Mutex mu_;
  std::unique_ptr<redisContext, ContextFree> conn_ GUARDED_BY(mu_);
};

// The current client, or null when none was opened.
std::shared_ptr<Client> RDB();

// Opens a client with `options`, puts it in place of RDB in one step, sends
// PING and logs the outcome at info level: "redis-init:" with the reply, or
// "失败:" followed by the error. Never fails its caller.
void initRedisWith(Options options);

}  // namespace crontab::redis
