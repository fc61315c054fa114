// CallCanceler: ends calls before their deadline. Whoever starts a call may
// give it a canceler (InvokeSettings::Cancel); Cancel() then ends the call at
// once, wherever it waits on its peer, with ErrCanceled, and a call started
// with a canceler that has already fired ends with ErrCanceled without being
// sent. A canceled call is not retried.
//
// A transport that holds a call pending registers, for as long as it waits,
// a hook that ends that wait (a CancelScope): the full-duplex transport
// answers the call's pending entry, the half-duplex one shuts its connection
// down, the HTTP one aborts its transfer.
//
// Thread-safety: every member may be called from any thread. Hooks run on
// the thread that calls Cancel (or, for a scope opened after it, on the
// thread opening the scope) under the canceler's lock, so that a scope that
// has closed never sees its hook run afterwards; a hook must therefore be
// short, must not block and must not touch its canceler. Lock order: a
// canceler's lock before any lock a hook takes; no transport holds a lock of
// its own while it opens or closes a scope.
//
// Example:
//   auto cancel = std::make_shared<CallCanceler>();
//   InvokeSettings s;
//   s.Cancel = cancel;
//   client.Go("wait", {}, s, callback);   // pending on the server
//   cancel->Cancel();                      // callback(…, ErrCanceled) soon
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

class CallCanceler {
 public:
  CallCanceler() = default;
  CallCanceler(const CallCanceler&) = delete;
  CallCanceler& operator=(const CallCanceler&) = delete;

  // Runs every registered hook once; later scopes run theirs at once. Calling
  // it again does nothing.
  void Cancel() EXCLUDES(mu_);
  bool Canceled() EXCLUDES(mu_);

 private:
  friend class CancelScope;

  Mutex mu_;
  bool canceled_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> hooks_ GUARDED_BY(mu_);
};

// Registers `hook` on `canceler` (which may be null: then nothing happens)
// for the scope's lifetime. When the canceler has already fired, the hook
// runs in the constructor. After the destructor the hook is not running and
// never runs.
class CancelScope {
 public:
  CancelScope(const std::shared_ptr<CallCanceler>& canceler, std::function<void()> hook);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::shared_ptr<CallCanceler> canceler_;
  uint64_t key_ = 0;
  bool registered_ = false;
};

// True when `canceler` is set and has fired.
inline bool IsCanceled(const std::shared_ptr<CallCanceler>& canceler) {
  return canceler && canceler->Canceled();
}

}  // namespace crontab::rpc
