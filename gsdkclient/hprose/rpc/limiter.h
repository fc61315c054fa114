// Limiter: a bound on calls in flight, with the mutex and condition that the
// transports also use to guard their own pending-call tables.
//
// Thread-safety: MaxConcurrentRequests and requestCount are guarded by mu;
// Limit, Unlimit and Reset require the caller to hold it (their lock
// argument proves it).
//
// Example:
//   std::unique_lock lock(limiter.mu);
//   limiter.Limit(lock);      // waits for a free place, then takes it
//   ...                        // record the call under the same lock
//   lock.unlock();
//   ... later, under the lock: limiter.Unlimit();
#pragma once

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
