// Process signals as subscriptions.
//
// SignalHub::Block blocks every catchable signal in the calling thread (call
// it first in main, before any other thread exists, so that every later
// thread inherits the mask); signals sent from then on stay pending. After
// the subscriptions are made, Listen starts one dispatcher thread that takes
// the signals with sigwait and offers each to every subscription whose set
// holds it. A subscription is a channel of capacity one: a signal that finds it
// full is dropped, as is every signal that no subscription asks for — which
// is how signals other than the stop signals are absorbed. A subscription may
// also be a function, called on the dispatcher thread (it must not block).
//
// The dispatcher serves the process until it exits (with _exit, after the
// stop): it is the one thread of the service that is never joined.
//
// Thread-safety: Subscribe and a Subscription's Receive may be used from any
// thread.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::cmd {

// The lower-case description of a signal ("terminated", "interrupt",
// "hangup", "user defined signal 1", ...), or "signal N" for one without a
// name (real-time signals).
std::string SignalDescription(int sig);

class Subscription {
 public:
  // Blocks until a signal is there and takes it.
  int Receive() EXCLUDES(mu_);
  // Offers a signal; false when the channel is full and it was dropped.
  bool TrySend(int sig) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<int> slot_ GUARDED_BY(mu_);
};

class SignalHub {
 public:
  // Blocks all catchable signals in the calling thread. Call once, first.
  static SignalHub& Block();
  // Starts the dispatcher. Call once, after subscribing.
  void Listen();

  // All catchable signals (everything but SIGKILL and SIGSTOP).
  std::shared_ptr<Subscription> SubscribeAll() EXCLUDES(mu_);
  std::shared_ptr<Subscription> Subscribe(std::initializer_list<int> signals) EXCLUDES(mu_);
  // Calls `fn` with every signal of `signals`, on the dispatcher thread.
  void SubscribeFunc(std::initializer_list<int> signals, std::function<void(int)> fn)
      EXCLUDES(mu_);

 private:
  SignalHub() = default;
  void dispatch() EXCLUDES(mu_);
  void add(const sigset_t& set, std::function<void(int)> fn) EXCLUDES(mu_);

  Mutex mu_;
  std::vector<std::pair<sigset_t, std::function<void(int)>>> subs_ GUARDED_BY(mu_);
  sigset_t all_{};  // constant after Block
};

}  // namespace crontab::cmd
