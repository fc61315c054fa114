#include "cmd/crontab/startup.h"

#include <utility>

namespace crontab::cmd {

StartUp::StartUp(std::function<bool()> init, std::function<void()> start)
    : thread_([this, init = std::move(init), start = std::move(start)] {
        if (!init()) return;
        // `start` is quick (it starts the scheduler's thread), so it runs
        // under the lock: a Stop either finds it done or keeps it from
        // running.
        MutexLock lock(&mu_);
        if (stopping_) return;
        start();
        started_ = true;
      }) {}

StartUp::~StartUp() {
  if (thread_.joinable()) thread_.join();
}

bool StartUp::Stop() {
  bool started = false;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    started = started_;
  }
  // The thread ends right after `start`: join it now rather than leave a
  // finished thread behind at the process exit.
  if (started && thread_.joinable()) thread_.join();
  return started;
}

}  // namespace crontab::cmd
