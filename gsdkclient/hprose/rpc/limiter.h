// Limiter: a bound on calls in flight, with the mutex and condition that the
// transports also use to guard their own pending-call tables.
//
// Thread-safety: MaxConcurrentRequests and requestCount are guarded by mu;
// Limit, LimitUntil, Unlimit and Reset require the caller to hold it (the
// lock argument of the waiting ones proves it).
//
// Example:
//   std::unique_lock lock(limiter.mu);
//   if (!limiter.LimitUntil(lock, deadline)) return ErrTimeout;  // no place in time
//   ...                        // record the call under the same lock
//   lock.unlock();
//   ... later, under the lock: limiter.Unlimit();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace crontab::rpc {

class Limiter {
 public:
  Limiter() { InitLimiter(); }

  // Limit 10, no calls counted.
  void InitLimiter() {
    MaxConcurrentRequests = 10;
    requestCount = 0;
  }

  // Waits while requestCount >= MaxConcurrentRequests, then counts one call.
  void Limit(std::unique_lock<std::mutex>& held) {
    cond.wait(held, [this] { return requestCount < MaxConcurrentRequests; });
    ++requestCount;
  }
  // As Limit, but gives up at `deadline`: false, and nothing counted, when no
  // place came free in time.
  bool LimitUntil(std::unique_lock<std::mutex>& held,
                  std::chrono::steady_clock::time_point deadline) {
    if (!cond.wait_until(held, deadline, [this] { return requestCount < MaxConcurrentRequests; })) {
      return false;
    }
    ++requestCount;
    return true;
  }
  // Releases one place and wakes one waiter. REQUIRES: mu held.
  void Unlimit() {
    --requestCount;
    cond.notify_one();
  }
  // Releases every place and wakes all waiters. REQUIRES: mu held.
  void Reset() {
    requestCount = 0;
    cond.notify_all();
  }
  void Wait(std::unique_lock<std::mutex>& held) { cond.wait(held); }
  void Signal() { cond.notify_one(); }
  void Broadcast() { cond.notify_all(); }

  // State below is guarded by mu.
  std::mutex mu;
  std::condition_variable cond;
  int64_t MaxConcurrentRequests = 10;
  int64_t requestCount = 0;
};

}  // namespace crontab::rpc
