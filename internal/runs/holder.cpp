/*
 * Builds names for processes and runs, and judges from such a name whether its owner still runs. A
 * name is taken apart again from its right end, and the start time in it is compared with what
 * /proc shows now, which tells a process from a later one with the same pid. For runs, a Redis key
 * renewed by a background thread adds the answer that /proc cannot give. The process name is
 * computed once and shared; the rest works on its arguments, apart from the thread that a
 * heartbeat owns.
 */
#include "internal/runs/holder.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "pkg/clock/clock.h"
#include "pkg/log/log.h"
#include "utils/host.h"

namespace crontab::runs {
namespace {

// Field 22 of /proc/<pid>/stat: the start time since boot, in clock ticks;
// empty when the process does not exist.
std::string startTime(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  // The command name (field 2) is in parentheses and may hold blanks: count
  // the fields after its closing one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // The text after the parenthesis begins with field 3, so the loop's last read, at i = 22, leaves
  // the start time in `field`.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return "";
  }
  return field;
}

}  // namespace

const std::string& ProcessHolder() {
  static const std::string holder = [] {
    const std::string pid = std::to_string(::getpid());
    return utils::HostName() + ":" + pid + ":" + startTime(pid);
  }();
  return holder;
}

std::string NewRunHolder() {
  std::random_device rd;
  // Two 32-bit values of eight hex digits each make 16 characters, plus the terminating null.
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%08x%08x", rd(), rd());
  return ProcessHolder() + "/" + nonce;
}

// The result points into the argument's characters and must not outlive them. Without a slash,
// find gives npos and the whole name is returned.
std::string_view ProcessOf(std::string_view holder) {
  return holder.substr(0, holder.find('/'));
}

Liveness ProcessLiveness(std::string_view holder) {
  // host:pid:start, the host possibly holding colons itself.
  const std::string_view process = ProcessOf(holder);
  const size_t startColon = process.rfind(':');
  // A colon at position 0 is refused because startColon - 1 would wrap around and search the whole
  // string again. For "a:b:412:9981" the colons found are at 7 and 3: host "a:b", pid "412", start
  // "9981".
  if (startColon == std::string_view::npos || startColon == 0) return Liveness::kUnknown;
  const size_t pidColon = process.rfind(':', startColon - 1);
  if (pidColon == std::string_view::npos) return Liveness::kUnknown;
  if (process.substr(0, pidColon) != utils::HostName()) return Liveness::kUnknown;
  const std::string_view pid = process.substr(pidColon + 1, startColon - pidColon - 1);
  int n = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
  if (ec != std::errc() || end != pid.data() + pid.size() || n <= 0) return Liveness::kUnknown;
  const std::string start = startTime(std::string(pid));
  return !start.empty() && start == process.substr(startColon + 1) ? Liveness::kAlive
                                                                     : Liveness::kGone;
}

std::string AliveKey(std::string_view holder) {
  return "crontab:alive:" + std::string(holder);
}

Liveness RunLiveness(std::string_view holder, const std::shared_ptr<redis::Client>& redis) {
  const Liveness process = ProcessLiveness(holder);
  if (process == Liveness::kGone) return Liveness::kGone;
  if (redis) {
    auto beat = redis->Get(AliveKey(holder));
    if (beat.ok()) {
      if (beat->has_value()) return Liveness::kAlive;
      // Lapsed: the run ended, also when its process still runs here.
      return Liveness::kGone;
    }
  }
  // Reached without a client or when Redis fails. On this host the answer then covers the process
  // and not the single run in it.
  return process;
}

Heartbeat::Heartbeat(std::shared_ptr<redis::Client> redis, std::string holder,
                     std::chrono::seconds ttl)
    : redis_(std::move(redis)), holder_(std::move(holder)) {
  if (!redis_) return;
  auto beat = [this, ttl]() -> bool {
    Error err = redis_->SetEX(AliveKey(holder_), "1", ttl);
    return !err;
  };
  // The first beat is sent before the constructor returns, so the key is there before the run goes
  // on, if Redis answers.
  if (!beat()) log::Warn("heartbeat of " + holder_ + ": Redis cannot be reached");
  thread_.Go([this, ttl, beat](std::stop_token stop) {
    // The key's expiry counts real time, whatever clock the process runs on.
    clock::SystemClock real;
    bool failing = false;
    while (clock::Pause(real, std::chrono::duration_cast<std::chrono::nanoseconds>(ttl) / 3,
                        stop)) {
      const bool ok = beat();
      if (!ok && !failing) log::Warn("heartbeat of " + holder_ + ": Redis cannot be reached");
      failing = !ok;
    }
  });
}

Heartbeat::~Heartbeat() {
  thread_.RequestStop();
  // The thread must have ended before the key is deleted, or a last beat could set it again for a
  // run that is over.
  thread_.WaitUntil(std::chrono::steady_clock::time_point::max());
  if (redis_) (void)redis_->Del(AliveKey(holder_));
}

}  // namespace crontab::runs
