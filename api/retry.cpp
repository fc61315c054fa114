/*
 * Runs a piece of work up to six times on the calling thread: once at first, then once after each
 * of the five pauses. WithRetries takes both the limit and the waits from RetryPauses, so a change
 * to that list changes both.
 */
#include "api/retry.h"

#include "pkg/log/log.h"

namespace crontab::api {

const std::vector<std::chrono::milliseconds>& RetryPauses() {
  using std::chrono::seconds;
  static const std::vector<std::chrono::milliseconds> pauses = {seconds(5), seconds(15),
                                                                seconds(30), seconds(60),
                                                                seconds(120)};
  return pauses;
}

Error WithRetries(const Context& ctx, const std::string& what,
                  const std::function<Error()>& attempt) {
  const auto& pauses = RetryPauses();
  const size_t attempts = pauses.size() + 1;
  for (size_t i = 0;; ++i) {
    Error err = attempt();
    // Must come before pauses[i] is read: on the sixth failure i is 5, one past the last pause.
    if (!err || i + 1 == attempts) return err;
    log::Warn(what + ": attempt " + std::to_string(i + 1) + " of " + std::to_string(attempts) +
                  " failed, again in " + std::to_string(pauses[i].count() / 1000) + " s:",
              err);
    if (!ctx.Pause(pauses[i])) {
      return Error::Wrap(ErrorCode::kCanceled, err, what + ": stopped before the next attempt: ");
    }
  }
}

}  // namespace crontab::api
