// Limiter: a bound on calls in flight.
//
// Thread-safety: MaxConcurrentRequests and requestCount are guarded by mu,
// which guards nothing else; Limit, LimitUntil, Unlimit and Reset require the
// caller to hold it.
//
// Example:
//   {
//     MutexLock lock(&limiter.mu);
//     if (!limiter.LimitUntil(deadline)) return ErrTimeout;  // no place in time
//   }
//   ...                          // the call
//   MutexLock lock(&limiter.mu);
//   limiter.Unlimit();
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

class Limiter {
 public:
  Limiter() {
    MutexLock lock(&mu);
    InitLimiter();
  }

  // Limit 10, no calls counted.
  void InitLimiter() REQUIRES(mu) {
    MaxConcurrentRequests = 10;
    requestCount = 0;
  }

  // Waits while requestCount >= MaxConcurrentRequests, then counts one call.
  void Limit() REQUIRES(mu) {
    while (requestCount >= MaxConcurrentRequests) cond.Wait(&mu);
    ++requestCount;
  }
  // As Limit, but gives up at `deadline`: false, and nothing counted, when no
  // place came free in time.
  bool LimitUntil(std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    while (requestCount >= MaxConcurrentRequests) {
      if (!cond.WaitUntil(&mu, deadline) && requestCount >= MaxConcurrentRequests) return false;
    }
    ++requestCount;
    return true;
  }
  // Releases one place and wakes one waiter.
  void Unlimit() REQUIRES(mu) {
    --requestCount;
    cond.Signal();
  }
  // Releases every place and wakes all waiters.
  void Reset() REQUIRES(mu) {
    requestCount = 0;
    cond.SignalAll();
  }
  void Wait() REQUIRES(mu) { cond.Wait(&mu); }
  void Signal() { cond.Signal(); }
  void Broadcast() { cond.SignalAll(); }

  Mutex mu;
  CondVar cond;
  int64_t MaxConcurrentRequests GUARDED_BY(mu) = 10;
  int64_t requestCount GUARDED_BY(mu) = 0;
};

}  // namespace crontab::rpc
