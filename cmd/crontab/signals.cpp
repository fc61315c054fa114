/*
 * Takes process signals off their usual asynchronous delivery and hands them to subscribers on one
 * dispatcher thread. The hub blocks the signals, the dispatcher collects them with sigwait and
 * runs the function of each entry whose set holds the signal. A channel subscription is such a
 * function too: it calls TrySend, and Receive on another thread takes the value out.
 */
#include "cmd/crontab/signals.h"

#include <pthread.h>

#include <thread>

namespace crontab::cmd {

std::string SignalDescription(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The index is the signal number, so slot 0 is a null filler that must not be returned: 15 gives
  // "terminated", while 34 lies past the table and gives "signal 34".
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

int Subscription::Receive() {
  MutexLock lock(&mu_);
  while (!slot_.has_value()) cv_.Wait(&mu_);
  int sig = *slot_;
  slot_.reset();
  return sig;
}

bool Subscription::TrySend(int sig) {
  MutexLock lock(&mu_);
  // Refusing instead of waiting keeps a slow receiver from holding up the dispatcher; the signal
  // already in the slot is kept.
  if (slot_) return false;
  slot_ = sig;
  cv_.Signal();
  return true;
}

SignalHub& SignalHub::Block() {
  static SignalHub* hub = [] {
    auto* h = new SignalHub();  // lives as long as the process
    sigfillset(&h->all_);
    sigdelset(&h->all_, SIGKILL);
    sigdelset(&h->all_, SIGSTOP);
    // Threads inherit the mask of their creator, and sigwait needs its signals blocked, or their
    // default action could end the process first.
    pthread_sigmask(SIG_BLOCK, &h->all_, nullptr);
    return h;
  }();
  return *hub;
}

void SignalHub::Listen() {
  // Detached on purpose: the dispatcher serves the process until it exits,
  // and the process leaves with _exit (see signals.h).
  std::thread([this] { dispatch(); }).detach();
}

void SignalHub::add(const sigset_t& set, std::function<void(int)> fn) {
  MutexLock lock(&mu_);
  subs_.emplace_back(set, std::move(fn));
}

std::shared_ptr<Subscription> SignalHub::SubscribeAll() {
  auto sub = std::make_shared<Subscription>();
  // The function shares ownership of the channel, and entries are not removed from the list, so
  // the channel outlives a caller that drops its pointer.
  add(all_, [sub](int sig) { sub->TrySend(sig); });
  return sub;
}

std::shared_ptr<Subscription> SignalHub::Subscribe(std::initializer_list<int> signals) {
  auto sub = std::make_shared<Subscription>();
  SubscribeFunc(signals, [sub](int sig) { sub->TrySend(sig); });
  return sub;
}

void SignalHub::SubscribeFunc(std::initializer_list<int> signals, std::function<void(int)> fn) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  add(set, std::move(fn));
}

void SignalHub::dispatch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&all_, &sig) != 0) continue;
    // The lock is held while the functions run, so one that subscribes from here would wait for a
    // lock its own thread holds.
    MutexLock lock(&mu_);
    for (auto& [set, fn] : subs_) {
      if (sigismember(&set, sig)) fn(sig);
    }
  }
}

}  // namespace crontab::cmd
