#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/ctime/ctime.h"

namespace crontab::ctime {
namespace {

std::mutex g_clock_mu;
std::shared_ptr<const ClockFunc> g_clock;  // guarded by g_clock_mu; null: system clock
std::atomic<bool> g_clock_replaced{false};

}  // namespace

Time Now() {
  if (!g_clock_replaced.load(std::memory_order_acquire)) {
    return Time::FromSys(std::chrono::system_clock::now(), Zone::Local());
  }
  std::shared_ptr<const ClockFunc> clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mu);
    clock = g_clock;
  }
  return Time::FromSys(clock ? (*clock)() : std::chrono::system_clock::now(), Zone::Local());
}

ScopedClock::ScopedClock(ClockFunc clock) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  previous_ = g_clock;
  g_clock = std::make_shared<const ClockFunc>(std::move(clock));
  g_clock_replaced.store(true, std::memory_order_release);
}

ScopedClock::ScopedClock(const Time& fixed)
    : ScopedClock(ClockFunc([tp = fixed.ToSys()] { return tp; })) {}

ScopedClock::~ScopedClock() {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  g_clock = previous_;
  g_clock_replaced.store(g_clock != nullptr, std::memory_order_release);
}

}  // namespace crontab::ctime
