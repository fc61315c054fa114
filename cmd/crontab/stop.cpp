/*
 * Turns the grace period's text into seconds and keeps the first stop request for those waiting,
 * whether they call Wait before or after it arrives.
 */
#include "cmd/crontab/stop.h"

#include <charconv>
#include <cstring>

namespace crontab::cmd {

std::chrono::seconds StopGrace(const char* text, std::string* problem) {
  if (text == nullptr) return kDefaultStopGrace;
  const char* end = text + std::strlen(text);
  long long secs = -1;
  auto [ptr, ec] = std::from_chars(text, end, secs);
  // Parsing must use up the whole text: "5s" stops at the s, "" and " 5" have no leading digit,
  // and an overflowing number sets ec.
  if (ec != std::errc() || ptr != end || ptr == text || secs < 0 || secs > 86400) {
    *problem = "CRONTAB_STOP_GRACE_SECONDS \"" + std::string(text) +
               "\" is not a number of seconds from 0 to 86400; using " +
               std::to_string(kDefaultStopGrace.count());
    return kDefaultStopGrace;
  }
  return std::chrono::seconds(secs);
}

}  // namespace crontab::cmd

namespace crontab::cmd {

bool Stopper::Ask(Request request) {
  MutexLock lock(&mu_);
  if (done_) return false;
  done_ = true;
  first_ = request;
  asked_.SignalAll();
  return true;
}

Stopper::Request Stopper::Wait() {
  MutexLock lock(&mu_);
  while (!done_) asked_.Wait(&mu_);
  return first_;
}

}  // namespace crontab::cmd
