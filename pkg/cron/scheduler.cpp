#include "pkg/cron/scheduler.h"

#include <algorithm>
#include <utility>

namespace crontab::cron {
namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    if (interrupted_) {
      interrupted_ = false;
      return;
    }
    // Sleep in slices of at most a minute, so that a jump of the wall clock
    // (or a suspended machine) is noticed soon.
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto wait =
        std::min(deadline - Now(), std::chrono::system_clock::duration(std::chrono::minutes(1)));
    if (wait > wait.zero()) {
      cv_.wait_until(lock, std::min(limit, std::chrono::steady_clock::now() + wait),
                     [this] { return interrupted_; });
    }
    interrupted_ = false;
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<WallClock>(); }

Scheduler::Scheduler(std::shared_ptr<Clock> clock, Launcher launch)
    : clock_(std::move(clock)), launch_(launch ? std::move(launch) : [](std::function<void()> fn) {
        // Detached: job runs are not awaited at shutdown, the process exit
        // ends them.
        std::thread(std::move(fn)).detach();
      }) {}

Scheduler::~Scheduler() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

Result<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void()> fn) {
  auto schedule = Parse(expr);
  if (!schedule.ok()) return schedule.error();
  std::lock_guard lock(mu_);
  Entry e{++lastID_, *schedule, std::move(fn), TimePoint{}};
  if (running_) e.next = e.schedule.Next(clock_->Now());
  entries_.push_back(std::move(e));
  if (running_) clock_->Interrupt();
  return lastID_;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  TimePoint now = clock_->Now();
  for (auto& e : entries_) e.next = e.schedule.Next(now);
  loop_ = std::thread([this] { run(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopping_ = true;
  }
  clock_->Interrupt();
}

void Scheduler::run() {
  std::unique_lock lock(mu_);
  while (running_) {
    TimePoint now = clock_->Now();
    std::vector<std::function<void()>> due;
    TimePoint earliest = TimePoint::max();
    for (auto& e : entries_) {
      if (e.next == TimePoint{}) continue;  // never fires
      if (e.next <= now) {
        due.push_back(e.fn);
        e.next = e.schedule.Next(now);
        if (e.next == TimePoint{}) continue;
      }
      earliest = std::min(earliest, e.next);
    }
    lock.unlock();
    for (auto& fn : due) launch_(std::move(fn));
    if (due.empty()) {
      clock_->SleepUntil(earliest == TimePoint::max() ? clock_->Now() + std::chrono::hours(24)
                                                      : earliest);
    }
    lock.lock();
  }
}

}  // namespace crontab::cron
