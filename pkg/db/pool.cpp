/*
 * Lends database connections to callers and takes them back for reuse. Acquire hands one out
 * inside a Lease, and the end of the lease passes it to Give, which keeps it idle or closes it.
 * One mutex guards the idle list, limits and counters. num_open_ counts idle and leased
 * connections and those still being opened, so each path that drops one must take it off.
 * Connections are opened and closed outside the lock, so that a slow server does not block other
 * callers.
 */
#include "pkg/db/pool.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/db/conn.h"

namespace crontab::db {

// The shared pointer keeps the pool alive for as long as the lease exists.
Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& o) noexcept = default;

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back through the pool; simply overwriting it would leave it
    // counted as open.
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_ && pool_) pool_->Give(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

namespace {

std::chrono::milliseconds DefaultMaxWait(const ConnSettings& s) {
  return s.read_timeout_s > 0 ? std::chrono::seconds(s.read_timeout_s) : kDefaultReadTimeout;
}

// "30s", or "1500ms" for a wait of no whole number of seconds.
std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Pool::Pool(ConnSettings settings)
    : settings_(std::move(settings)), max_wait_(DefaultMaxWait(settings_)) {}

Pool::~Pool() { Close(); }

// The caller must hold the lock, and must destroy the returned connections after releasing it.
std::vector<std::unique_ptr<Conn>> Pool::TakeExcessIdleLocked() {
  std::vector<std::unique_ptr<Conn>> excess;
  while (static_cast<int64_t>(idle_.size()) > max_idle_) {
    excess.push_back(std::move(idle_.front()));  // the longest idle first
    idle_.pop_front();
    --num_open_;
  }
  return excess;
}

void Pool::SetMaxIdle(int64_t n) {
  std::vector<std::unique_ptr<Conn>> drop;  // closed after the lock is released
  MutexLock lock(&mu_);
  if (n <= 0) n = 0;
  // The idle limit cannot exceed the open limit: with max_open_ 4, asking for 10 gives 4.
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  max_idle_ = n;
  drop = TakeExcessIdleLocked();
}

void Pool::SetMaxOpen(int64_t n) {
  std::vector<std::unique_ptr<Conn>> drop;  // closed after the lock is released
  {
    MutexLock lock(&mu_);
    max_open_ = n > 0 ? n : 0;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    drop = TakeExcessIdleLocked();
  }
  cv_.SignalAll();  // a raised limit lets waiters open connections
}

void Pool::SetMaxWait(std::chrono::milliseconds d) {
  MutexLock lock(&mu_);
  max_wait_ = d.count() > 0 ? d : DefaultMaxWait(settings_);
}

Result<Lease> Pool::Acquire() {
  std::vector<std::unique_ptr<Conn>> dead;
  MutexLock lock(&mu_);
  // One deadline for the whole wait, however often a connection given back
  // goes to another waiter first.
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  bool waited = false;
  for (;;) {
    if (closed_) return Error("sql: database is closed");
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());  // most recently used first
      idle_.pop_back();
      if (c->LooksAlive()) {
        lock.Unlock();
        dead.clear();
        return Lease(shared_from_this(), std::move(c));
      }
      --num_open_;
      dead.push_back(std::move(c));
    }
    if (max_open_ <= 0 || num_open_ < max_open_) {
      // The place is taken before unlocking, so that others cannot exceed the limit meanwhile. If
      // opening fails, it is given back and a waiter is woken to use it.
      ++num_open_;
      lock.Unlock();
      dead.clear();
      auto c = Conn::Open(settings_);
      if (!c.ok()) {
        lock.Lock();
        --num_open_;
        lock.Unlock();
        cv_.Signal();
        return c.error();
      }
      return Lease(shared_from_this(), std::move(c).value());
    }
    if (!waited) ++wait_count_;
    waited = true;
    ++waiters_;
    const bool woken = cv_.WaitUntil(&mu_, deadline);
    --waiters_;
    // Running out of time is an error only if there is still nothing to take; otherwise the loop
    // goes round once more.
    if (!woken && std::chrono::steady_clock::now() >= deadline && !closed_ && idle_.empty() &&
        max_open_ > 0 && num_open_ >= max_open_) {
      ++wait_timeouts_;
      return Error(ErrorCode::kTimeout, "database " + settings_.db +
                                            ": no free connection within " + WaitText(max_wait_) +
                                            " (max_open " + std::to_string(max_open_) + ")");
    }
  }
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  {
    MutexLock lock(&mu_);
    // While someone waits, the connection is kept even beyond the idle limit, so a limit of 0
    // still serves waiters.
    const bool keep = !closed_ && !conn->broken() &&
                      (waiters_ > 0 || static_cast<int64_t>(idle_.size()) < max_idle_);
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      --num_open_;
    }
  }
  // Needed even when nothing was kept: the freed place lets a waiter open a new connection.
  cv_.Signal();
  conn.reset();  // closes a connection that was not kept, outside the lock
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> drop;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    // Leased connections stay counted until Give takes them off, as it keeps none once the pool is
    // closed.
    num_open_ -= static_cast<int64_t>(idle_.size());
    drop.swap(idle_);
  }
  cv_.SignalAll();
}

PoolStats Pool::Stats() const {
  MutexLock lock(&mu_);
  PoolStats s;
  s.MaxOpen = max_open_;
  s.MaxIdle = max_idle_;
  s.Open = num_open_;
  s.Idle = static_cast<int64_t>(idle_.size());
  s.InUse = num_open_ - s.Idle;
  s.WaitCount = wait_count_;
  s.WaitTimeouts = wait_timeouts_;
  return s;
}

}  // namespace crontab::db

