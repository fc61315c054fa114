#include "cmd/crontab/startup.h"

#include <utility>

namespace crontab::cmd {

StartUp::StartUp(std::function<void()> init, std::function<void()> start)
    : thread_([this, init = std::move(init), start = std::move(start)] {
        init();
        // `start` is quick (it starts the scheduler's thread), so it runs
        // under the lock: a Stop either finds it done or keeps it from
        // running.
        std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    stopping_ = true;
    started = started_;
  }
  // The thread ends right after `start`: join it now rather than leave a
  // finished thread behind at the process exit.
  if (started && thread_.joinable()) thread_.join();
  return started;
}

}  // namespace crontab::cmd
