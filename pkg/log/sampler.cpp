#include "pkg/log/sampler.h"

namespace crontab::log {

Sampler::Sampler(std::chrono::nanoseconds tick, std::uint64_t first, std::uint64_t thereafter)
    : tick_(tick), first_(first), thereafter_(thereafter) {}

bool Sampler::Check(Level level, std::string_view msg, TimePoint now) {
  const auto index = static_cast<std::size_t>(static_cast<int>(level) + 1);
  std::uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Map& map = counters_[index % counters_.size()];
    auto it = map.find(msg);
    if (it == map.end()) {
      if (size_ >= sweep_at_size_) SweepLocked(now);
      it = map.emplace(std::string(msg), Counter{now + tick_, 0}).first;
      ++size_;
    } else if (now >= it->second.reset_at) {
      it->second = Counter{now + tick_, 0};
    }
    n = ++it->second.n;
  }
  if (n <= first_) return true;
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

void Sampler::SweepLocked(TimePoint now) {
  for (Map& map : counters_) {
    std::erase_if(map, [now](const auto& kv) { return now >= kv.second.reset_at; });
  }
  size_ = 0;
  for (const Map& map : counters_) size_ += map.size();
  // Sweeps stay rare even when many distinct messages are alive at once.
  sweep_at_size_ = std::max<std::size_t>(1024, size_ * 2);
}

}  // namespace crontab::log
