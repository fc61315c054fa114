// Sampler: thins out bursts of identical lines on the console output.
//
// For every distinct pair of level and message it counts the lines of a
// window that opens with the pair's first line and lasts one tick (a second
// in the service). The first `first` lines of a window are written, after
// that every `thereafter`-th: with 100 and 100, 250 identical lines within a
// second write the 1st to 100th and the 200th.
//
// Counts live in a fixed table per level, so memory stays bounded however
// many distinct messages go by. Messages are told apart by a 64-bit hash.
// When every slot a message may use is held by other messages whose windows
// are still open, the line is written uncounted: sampling only ever drops a
// line whose own count says so.
//
// Thread-safe: Check may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/log/log.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::log {

class Sampler {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Slots per level in the table of counts.
  static constexpr std::size_t kSlots = 4096;
  // Slots a message may try, starting from its hash.
  static constexpr std::size_t kProbes = 8;

  Sampler(std::chrono::nanoseconds tick, std::uint64_t first, std::uint64_t thereafter);

  // Counts the line and tells whether it is to be written.
  bool Check(Level level, std::string_view msg, TimePoint now) EXCLUDES(mu_);

 private:
  struct Slot {
    std::uint64_t key = 0;  // hash of the message; 0 for a slot never used
    std::int64_t reset_at = 0;
    std::uint64_t n = 0;
  };
  using Table = std::array<Slot, kSlots>;

  // Constant after construction.
  const std::int64_t tick_;
  const std::uint64_t first_;
  const std::uint64_t thereafter_;

  Mutex mu_;
  // By level, debug first; the pointer is constant, the tables are guarded.
  const std::unique_ptr<std::array<Table, 4>> tables_ PT_GUARDED_BY(mu_);
};

}  // namespace crontab::log
