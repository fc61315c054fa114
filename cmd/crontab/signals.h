// Process signals as subscriptions.
//
// SignalHub::Block blocks every catchable signal in the calling thread (call
// it first in main, before any other thread exists, so that every later
// thread inherits the mask); signals sent from then on stay pending. After
// the subscriptions are made, Listen starts one dispatcher thread that takes
// the signals with sigwait and offers each to every subscription whose set
// holds it. A subscription is a channel of capacity one: a signal that finds it
// full is dropped, as is every signal that no subscription asks for — which
// is how signals other than the stop signals are absorbed.
//
// Thread-safety: Subscribe and a Subscription's Receive may be used from any
// thread.
#pragma once

#include <condition_variable>
#include <csignal>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace crontab::cmd {

// The lower-case description of a signal ("terminated", "interrupt",
// "hangup", "user defined signal 1", ...), or "signal N" for one without a
// name (real-time signals).
std::string SignalDescription(int sig);

class Subscription {
 public:
  // Blocks until a signal is there and takes it.
  int Receive();
  // Offers a signal; false when the channel is full and it was dropped.
  bool TrySend(int sig);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

class SignalHub {
 public:
  // Blocks all catchable signals in the calling thread. Call once, first.
  static SignalHub& Block();
  // Starts the dispatcher. Call once, after subscribing.
  void Listen();

  // All catchable signals (everything but SIGKILL and SIGSTOP).
  std::shared_ptr<Subscription> SubscribeAll();
  std::shared_ptr<Subscription> Subscribe(std::initializer_list<int> signals);

 private:
  SignalHub() = default;
  void dispatch();

  std::mutex mu_;  // guards subs_
  std::vector<std::pair<sigset_t, std::shared_ptr<Subscription>>> subs_;
  sigset_t all_{};
};

}  // namespace crontab::cmd
