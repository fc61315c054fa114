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
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

int Subscription::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value(); });
  int sig = *slot_;
  slot_.reset();
  return sig;
}

bool Subscription::TrySend(int sig) {
  std::lock_guard lock(mu_);
  if (slot_) return false;
  slot_ = sig;
  cv_.notify_one();
  return true;
}

SignalHub& SignalHub::Block() {
  static SignalHub* hub = [] {
    auto* h = new SignalHub();  // lives as long as the process
    sigfillset(&h->all_);
    sigdelset(&h->all_, SIGKILL);
    sigdelset(&h->all_, SIGSTOP);
    pthread_sigmask(SIG_BLOCK, &h->all_, nullptr);
    return h;
  }();
  return *hub;
}

void SignalHub::Listen() {
  // Detached: the dispatcher serves the process until it exits.
  std::thread([this] { dispatch(); }).detach();
}

std::shared_ptr<Subscription> SignalHub::SubscribeAll() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  subs_.emplace_back(all_, sub);
  return sub;
}

std::shared_ptr<Subscription> SignalHub::Subscribe(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  subs_.emplace_back(set, sub);
  return sub;
}

void SignalHub::dispatch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&all_, &sig) != 0) continue;
    std::lock_guard lock(mu_);
    for (auto& [set, sub] : subs_) {
      if (sigismember(&set, sig)) sub->TrySend(sig);
    }
  }
}

}  // namespace crontab::cmd
