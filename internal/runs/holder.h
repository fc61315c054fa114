// Holders: which process, and which run in it, holds something shared (a
// claim, a gift intent), and whether that holder still runs.
//
// A process's name is "<host>:<pid>:<start>", <start> being the process's
// start time since boot in clock ticks (/proc/self/stat), so that a later
// process that happens to get the same pid has another name. A run of a job
// adds "/<nonce>" to it.
//
// Liveness of a holder on this host is exact: its process runs exactly when
// /proc/<pid> exists with the same start time. On another host it cannot be
// seen from here; with Redis, a run keeps the key crontab:alive:<holder>
// alive while it runs (a short expiry, renewed: Heartbeat), and a holder
// whose key has lapsed is gone.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/redis/redis.h"
#include "utils/thread_group.h"

namespace crontab::runs {

// This process's name (see above).
const std::string& ProcessHolder();

// A fresh run's name: ProcessHolder() + "/" + a random nonce.
std::string NewRunHolder();

// The process part of a holder (without "/<run>").
std::string_view ProcessOf(std::string_view holder);

enum class Liveness { kAlive, kGone, kUnknown };

// Whether the process of `holder` still runs, as far as this host can tell:
// kUnknown for a process of another host (or a holder that is no process
// name at all).
Liveness ProcessLiveness(std::string_view holder);

// Whether the run `holder` still runs: by its heartbeat key when `redis` is
// given and answers (key there: alive; lapsed: gone, unless its process runs
// on this host), else by ProcessLiveness.
Liveness RunLiveness(std::string_view holder, const std::shared_ptr<redis::Client>& redis);

// The heartbeat key of a run.
std::string AliveKey(std::string_view holder);

// Keeps a run's heartbeat key alive while it lives: set at once with
// `ttl`, renewed every ttl/3 on a thread of its own, deleted when it goes.
// Without a client it does nothing. Failures are logged once per streak
// and otherwise ignored: the heartbeat only lets other runs settle this
// run's leftovers sooner.
class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<redis::Client> redis, std::string holder,
            std::chrono::seconds ttl = std::chrono::seconds(30));
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::shared_ptr<redis::Client> redis_;
  std::string holder_;
  ThreadGroup thread_;  // last: stopped and joined first
};

}  // namespace crontab::runs
