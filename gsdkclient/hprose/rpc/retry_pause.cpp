/*
 * Turns the pause length into two deadlines, one on the process clock and one in steady time; the
 * wakeup is local, so no other code can signal it.
 */
#include "gsdkclient/hprose/rpc/retry_pause.h"

#include "pkg/clock/clock.h"

namespace crontab::rpc {

void RetryPause(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  clock::Wakeup wake;
  const auto realLimit = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  clock::SleepUntil(clock::Now() + std::chrono::duration_cast<clock::TimePoint::duration>(d), wake,
                    realLimit);
}

}  // namespace crontab::rpc
