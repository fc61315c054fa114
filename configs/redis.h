// The Redis client of the service: opened from section redis5 at start-up and
// on every reload, pinged once and kept as `RDB`. The scheduled firings use it
// for their claims and their ledger (internal/runs).
//
// A client holds its settings and at most one connection, made on first use
// with a dial time limit; every new connection sends AUTH (when a password is
// set) and SELECT (when the database number is not 0) before anything else. A
// connection that failed is dropped and made again on the next call. The
// password is only ever sent to the server: it is never logged or part of an
// error text. Every command goes out as an argument vector, so keys and
// values are sent as they are and never read as command text.
//
// Thread-safety: a RedisClient may be used from several threads (calls are
// serialised on its one connection). `RDB` and `initRedis` may be called from
// any thread; `initRedis` puts the new client in place in one step, and a
// replaced client is closed when its last user drops it.
//
// Example:
//   if (auto r = configs::GetRedis5(); r && !r->Host.empty()) configs::initRedis(*r);
//   if (auto c = configs::RDB()) auto pong = c->Ping();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configs/entity.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

struct redisContext;
struct redisReply;

namespace crontab::configs {

struct RedisOptions {
  std::string Addr;      // host:port
  std::string Password;  // empty for none
  int64_t DB = 0;        // selected on every new connection
  // Default: 5 s. Limit for making the TCP connection.
  std::chrono::milliseconds DialTimeout{5000};
  // Default: 3 s. Limit for each command's write and reply.
  std::chrono::milliseconds ReadTimeout{3000};
};

// The client settings of section redis5: address host:port, password pwd,
// database number db, the time limits at their defaults.
RedisOptions RedisOptionsFrom(const Redis& section);

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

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
  // EVAL script 1 key arg: the script's integer reply (nil counts as 0), so
  // that a read-modify-write of one key happens in one step on the server.
  Result<int64_t> Eval(std::string_view script, std::string_view key, std::string_view arg);

  const RedisOptions& options() const { return options_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };

  Error connectLocked() REQUIRES(mu_);
  // Sends one command on the connection (made first when there is none); a
  // failed exchange drops the connection. Error replies become errors.
  Result<std::shared_ptr<redisReply>> command(std::initializer_list<std::string_view> argv)
      EXCLUDES(mu_);

  const RedisOptions options_;  // constant after construction
  Mutex mu_;
  std::unique_ptr<redisContext, ContextFree> conn_ GUARDED_BY(mu_);
};

// The current client, or null when none was opened.
std::shared_ptr<RedisClient> RDB();

// Opens a client from the section, puts it in place of RDB in one step, sends
// PING and logs the outcome at info level: "redis-init:" with the reply, or
// "失败:" followed by the error. Never fails its caller.
void initRedis(Redis section);

// As initRedis, with client settings given directly (time limits included).
void initRedisWith(RedisOptions options);

}  // namespace crontab::configs
