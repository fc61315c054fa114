/*
 * Talks to a Redis server through hiredis over one lazily made connection per client, and keeps
 * the process's current client in a shared pointer. The typed methods build an argument vector and
 * hand it to command(), which takes the client's mutex, connects through connectLocked() if there
 * is no connection, and does one exchange; Ping follows the same path by itself. A null reply
 * means the exchange failed and drops the connection, while an error reply from the server becomes
 * an Error and leaves the connection in place. initRedisWith swaps the current client first and
 * pings afterwards, so a client whose server is down still becomes the current one.
 */
#include "pkg/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace crontab::redis {
namespace {

// Guards the pointer only. Calls on the client are serialised by its own mutex, so a slow command
// does not hold up RDB().
Mutex rdb_mu;
std::shared_ptr<Client> rdb GUARDED_BY(rdb_mu);

timeval ToTimeval(std::chrono::milliseconds d) {
  // A zero socket timeout means waiting without limit, so zero and negative durations become 1 ms.
  if (d.count() <= 0) d = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder below a second goes to microseconds: 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Splits host:port at the last colon; the port must be a decimal number.
bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  const std::string p = addr.substr(colon + 1);
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good port look bad.
  errno = 0;
  const long n = std::strtol(p.c_str(), &end, 10);
  // An empty port needs its own test, because strtol returns 0 for it with end already at the
  // terminator. Port 0 passes here and is refused by connectLocked with its own message.
  if (p.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

}  // namespace

void Client::ContextFree::operator()(redisContext* c) const { redisFree(c); }

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() = default;

// Builds the connection in a local and moves it to conn_ only after AUTH and SELECT succeeded. A
// non-null conn_ is therefore logged in and on the right database, and every early return closes
// the half-made connection.
Error Client::connectLocked() {
  std::string host;
  int port = 0;
  if (!SplitAddr(options_.Addr, host, port)) {
    return Error("redis: bad address " + options_.Addr);
  }
  if (port == 0) return Error("dial tcp " + options_.Addr + ": invalid port 0");
  std::unique_ptr<redisContext, ContextFree> c(
      redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.DialTimeout)));
  // hiredis returns null only when it could not allocate the context; a failed dial comes back as
  // a context with err set.
  if (!c) return Error("dial tcp " + options_.Addr + ": out of memory");
  if (c->err != 0) return Error("dial tcp " + options_.Addr + ": " + c->errstr);
  if (redisSetTimeout(c.get(), ToTimeval(options_.ReadTimeout)) != REDIS_OK) {
    return Error("redis " + options_.Addr + ": cannot set time limit");
  }
  // Takes over the reply and frees it. A null reply is an I/O failure described by the context, an
  // error reply is the server's own refusal, and an empty Error means success.
  auto run = [&](Reply reply) -> Error {
    if (!reply) return Error(std::string("redis ") + options_.Addr + ": " + c->errstr);
    if (reply->type == REDIS_REPLY_ERROR) return Error(std::string(reply->str, reply->len));
    return Error();
  };
  if (!options_.Password.empty()) {
    // The password travels as its own argument, never formatted into text.
    const char* argv[] = {"AUTH", options_.Password.data()};
    const size_t lens[] = {4, options_.Password.size()};
    if (auto err = run(Reply(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens))));
        err) {
      return err;
    }
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (options_.DB != 0) {
    const std::string db = std::to_string(options_.DB);
    const char* argv[] = {"SELECT", db.c_str()};
    const size_t lens[] = {6, db.size()};
    if (auto err = run(Reply(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens))));
        err) {
      return err;
    }
  }
  conn_ = std::move(c);
  return Error();
}

Result<std::string> Client::Ping() {
  MutexLock lock(&mu_);
  if (!conn_) {
    if (auto err = connectLocked(); err) return err;
  }
  Reply reply(static_cast<redisReply*>(redisCommand(conn_.get(), "PING")));
  if (!reply) {
    // The message is built before the reset because errstr lives inside the context.
    Error err("redis " + options_.Addr + ": " + conn_->errstr);
    conn_.reset();  // a hiredis context is unusable after an I/O error
    return err;
  }
  if (reply->type == REDIS_REPLY_ERROR) return Error(std::string(reply->str, reply->len));
  if (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_STRING) {
    return Error("redis: unexpected reply to PING");
  }
  return std::string(reply->str, reply->len);
}

Result<std::shared_ptr<redisReply>> Client::command(
    std::initializer_list<std::string_view> argv) {
  // The explicit vector selects the other overload; passing argv on as it is would call this one
  // again.
  return command(std::vector<std::string_view>(argv));
}

// Only pointers and lengths are collected, so the caller's bytes must stay alive until the return.
// The mutex is held for the whole exchange, which makes other threads wait their turn. A failed
// command is not sent again; the next call reconnects.
Result<std::shared_ptr<redisReply>> Client::command(const std::vector<std::string_view>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (std::string_view a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  MutexLock lock(&mu_);
  if (!conn_) {
    if (auto err = connectLocked(); err) return err;
  }
  // Unlike unique_ptr, a shared_ptr runs its deleter on a null pointer too, which freeReplyObject
  // accepts.
  std::shared_ptr<redisReply> reply(
      static_cast<redisReply*>(
          redisCommandArgv(conn_.get(), static_cast<int>(args.size()), args.data(), lens.data())),
      ReplyFree());
  if (!reply) {
    Error err("redis " + options_.Addr + ": " + conn_->errstr);
    conn_.reset();
    return err;
  }
  if (reply->type == REDIS_REPLY_ERROR) return Error(std::string(reply->str, reply->len));
  return reply;
}

Result<bool> Client::SetNX(std::string_view key, std::string_view value,
                                std::chrono::seconds ttl) {
  // A named string, since command() keeps only a view of it.
  const std::string ex = std::to_string(ttl.count());
  auto reply = command({"SET", key, value, "NX", "EX", ex});
  if (!reply.ok()) return reply.error();
  // With NX the server answers nil when the key exists, which is a normal result here and not an
  // error.
  if ((*reply)->type == REDIS_REPLY_NIL) return false;
  if ((*reply)->type == REDIS_REPLY_STATUS) return true;
  return Error("redis: unexpected reply to SET NX");
}

Result<std::optional<std::string>> Client::Get(std::string_view key) {
  auto reply = command({"GET", key});
  if (!reply.ok()) return reply.error();
  // A missing key is a success holding no value; a key with an empty value gives an empty string
  // instead.
  if ((*reply)->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  if ((*reply)->type != REDIS_REPLY_STRING) return Error("redis: unexpected reply to GET");
  return std::optional<std::string>(std::string((*reply)->str, (*reply)->len));
}

// A plain SET also removes an expiry the key had before.
Error Client::Set(std::string_view key, std::string_view value) {
  auto reply = command({"SET", key, value});
  if (!reply.ok()) return reply.error();
  return Error();
}

Error Client::SetEX(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  const std::string ex = std::to_string(ttl.count());
  auto reply = command({"SET", key, value, "EX", ex});
  if (!reply.ok()) return reply.error();
  return Error();
}

Result<int64_t> Client::Del(std::string_view key) {
  auto reply = command({"DEL", key});
  if (!reply.ok()) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER) return Error("redis: unexpected reply to DEL");
  return static_cast<int64_t>((*reply)->integer);
}

Result<int64_t> Client::Eval(std::string_view script, std::string_view key,
                             std::string_view arg) {
  // The braces choose the list overload; a bare arg would make this function call itself.
  return Eval(script, key, {arg});
}

Result<int64_t> Client::Eval(std::string_view script, std::string_view key,
                             std::initializer_list<std::string_view> args) {
  // The "1" is the number of keys, so the script sees key as KEYS[1] and the args from ARGV[1] on.
  std::vector<std::string_view> argv{"EVAL", script, "1", key};
  argv.insert(argv.end(), args.begin(), args.end());
  auto reply = command(argv);
  if (!reply.ok()) return reply.error();
  if ((*reply)->type == REDIS_REPLY_NIL) return int64_t{0};
  if ((*reply)->type != REDIS_REPLY_INTEGER) return Error("redis: unexpected reply to EVAL");
  return static_cast<int64_t>((*reply)->integer);
}

// Returns a copy of the pointer, so the caller's client stays alive even if it is replaced
// meanwhile.
std::shared_ptr<Client> RDB() {
  MutexLock lock(&rdb_mu);
  return rdb;
}

void initRedisWith(Options options) {
  auto client = std::make_shared<Client>(std::move(options));
  std::shared_ptr<Client> old;
  {
    MutexLock lock(&rdb_mu);
    old = std::exchange(rdb, client);
  }
  old.reset();  // closes the replaced client, outside the lock, unless still in use
  // Pings through the local pointer with rdb_mu released, so a dial that takes its full time limit
  // does not block RDB() callers.
  auto pong = client->Ping();
  if (!pong.ok()) {
    log::Info("失败:", pong.error());
    return;
  }
  log::Infof("redis-init:{}", *pong);
}

}  // namespace crontab::redis
