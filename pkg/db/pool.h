// The connection pool of one engine.
//
// Limits: at most MaxOpen connections exist at once (0: no limit, the
// default); at most MaxIdle of them are kept open while unused (default 2).
// Setting one limit adjusts the other as a database/sql pool does: the idle
// limit never exceeds a positive open limit.
//
// Acquire hands out an idle connection (checked cheaply for having been closed
// by the server meanwhile), or opens a new one below the open limit, or waits
// until a connection is given back, at most MaxWait (default: the
// connection's read limit, 30 s unless the data source name sets another):
// then it fails with "database <name>: no free connection within <wait>
// (max_open <n>)", code kTimeout, so that a pool held by stuck statements
// cannot hold a job for good. A Lease gives its
// connection back when it goes away; a connection that broke is closed
// instead. Close closes the idle connections at once and every leased one when
// it comes back; Acquire fails from then on.
//
// Thread-safe. Lock order: only mu_ (connections are opened and closed outside
// it).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "pkg/db/dsn.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::db {

class Conn;
class Pool;

struct PoolStats {
  int64_t MaxOpen = 0;   // 0: no limit
  int64_t MaxIdle = 0;
  int64_t Open = 0;      // in use and idle
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t WaitCount = 0; // how often Acquire had to wait
  int64_t WaitTimeouts = 0;  // how often a wait ended at MaxWait without a connection
};

// A connection taken from a pool. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Gives the connection back now.
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(ConnSettings settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // n > 0 sets the limit; n <= 0 keeps no idle connection at all.
  void SetMaxIdle(int64_t n) EXCLUDES(mu_);
  // n > 0 sets the limit; n <= 0 removes it.
  void SetMaxOpen(int64_t n) EXCLUDES(mu_);
  // The longest wait of Acquire for a connection at the open limit; d <= 0
  // restores the default (the read limit of the pool's settings).
  void SetMaxWait(std::chrono::milliseconds d) EXCLUDES(mu_);

  Result<Lease> Acquire() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  PoolStats Stats() const EXCLUDES(mu_);

 private:
  friend class Lease;
  void Give(std::unique_ptr<Conn> conn) EXCLUDES(mu_);
  // Removes the idle connections beyond max_idle_ and hands them back to be
  // closed outside the lock.
  std::vector<std::unique_ptr<Conn>> TakeExcessIdleLocked() REQUIRES(mu_);

  const ConnSettings settings_;  // constant after construction

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int64_t max_open_ GUARDED_BY(mu_) = 0;
  int64_t max_idle_ GUARDED_BY(mu_) = 2;
  int64_t num_open_ GUARDED_BY(mu_) = 0;
  int64_t waiters_ GUARDED_BY(mu_) = 0;
  int64_t wait_count_ GUARDED_BY(mu_) = 0;
  int64_t wait_timeouts_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds max_wait_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace crontab::db
