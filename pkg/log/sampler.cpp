/*
 * Decides under one lock which count a line belongs to, then whether that count lets it through.
 */
#include "pkg/log/sampler.h"

#include <functional>

namespace crontab::log {

Sampler::Sampler(std::chrono::nanoseconds tick, std::uint64_t first, std::uint64_t thereafter)
    : tick_(tick.count()),
      first_(first),
      thereafter_(thereafter),
      tables_(std::make_unique<std::array<Table, 4>>()) {}

bool Sampler::Check(Level level, std::string_view msg, TimePoint now) {
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::uint64_t key = std::hash<std::string_view>{}(msg) | 1;  // never 0
  const auto index = static_cast<std::size_t>(static_cast<int>(level) + 1) % 4;
  std::uint64_t n;
  {
    MutexLock lock(&mu_);
    Table& table = (*tables_)[index];
    Slot* slot = nullptr;
    Slot* free = nullptr;  // first slot that is unused or whose window closed
    // The scan does not stop at a free slot, since the message's own slot may lie further along
    // and a second one would split its count.
    for (std::size_t i = 0; i < kProbes; ++i) {
      Slot& s = table[(key + i) % kSlots];
      if (s.key == key) {
        slot = &s;
        break;
      }
      if (free == nullptr && (s.key == 0 || t >= s.reset_at)) free = &s;
    }
    if (slot == nullptr) {
      if (free == nullptr) return true;  // no room to count: write
      slot = free;
      *slot = Slot{key, t + tick_, 0};
    } else if (t >= slot->reset_at) {
      slot->reset_at = t + tick_;
      slot->n = 0;
    }
    n = ++slot->n;
  }
  if (n <= first_) return true;
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

}  // namespace crontab::log
