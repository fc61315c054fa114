#include "utils/thread_group.h"

#include <utility>

namespace crontab {

ThreadGroup::~ThreadGroup() {
  RequestStop();
  std::list<Member> all;
  {
    MutexLock lock(&mu_);
    while (running_ > 0) ended_.Wait(&mu_);
    all.swap(members_);
  }
  for (auto& m : all) m.thread.join();
}

void ThreadGroup::Go(std::function<void(std::stop_token)> fn) {
  MutexLock lock(&mu_);
  reapLocked();
  members_.emplace_back();
  auto self = std::prev(members_.end());
  ++running_;
  // The thread marks itself done as its very last step under the lock; a
  // reaper that sees the mark joins a thread that is about to return.
  self->thread = std::thread([this, self, fn = std::move(fn)] {
    fn(stop_.get_token());
    MutexLock done(&mu_);
    self->done = true;
    --running_;
    ended_.SignalAll();
  });
}

void ThreadGroup::reapLocked() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = members_.erase(it);
  }
}

bool ThreadGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (running_ > 0) {
    if (!ended_.WaitUntil(&mu_, deadline)) break;
  }
  reapLocked();
  return running_ == 0;
}

int ThreadGroup::Running() const {
  MutexLock lock(&mu_);
  return running_;
}

}  // namespace crontab
