// Sampler: thins out bursts of identical lines on the console output.
//
// For every distinct pair of level and message it counts the lines of a
// window that opens with the pair's first line and lasts one tick (a second
// in the service). The first `first` lines of a window are written, after
// that every `thereafter`-th: with 100 and 100, 250 identical lines within a
// second write the 1st to 100th and the 200th.
//
// Thread-safe: Check may be called from any thread. Messages are compared
// whole (no hashing shortcut), so two different messages never share a count.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/log/log.h"

namespace crontab::log {

class Sampler {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Sampler(std::chrono::nanoseconds tick, std::uint64_t first, std::uint64_t thereafter);

  // Counts the line and tells whether it is to be written.
  bool Check(Level level, std::string_view msg, TimePoint now);

 private:
  struct Counter {
    TimePoint reset_at;
    std::uint64_t n = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Counter, Hash, std::equal_to<>>;

  // Drops the counters whose window has closed; they would restart anyway.
  void SweepLocked(TimePoint now);

  // Constant after construction.
  const std::chrono::nanoseconds tick_;
  const std::uint64_t first_;
  const std::uint64_t thereafter_;

  // State below is protected by mu_.
  std::mutex mu_;
  std::array<Map, 4> counters_;  // by level, debug first
  std::size_t size_ = 0;
  std::size_t sweep_at_size_ = 1024;
};

}  // namespace crontab::log
