#include "api/retry.h"

#include <mutex>
#include <thread>

#include "pkg/log/log.h"

namespace crontab::api {
namespace {

RetryPolicy defaultPolicy() {
  using std::chrono::seconds;
  return RetryPolicy{{seconds(5), seconds(15), seconds(30), seconds(60), seconds(120)},
                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::mutex policyMu;
RetryPolicy policy = defaultPolicy();  // guarded by policyMu

}  // namespace

RetryPolicy JobRetryPolicy() {
  std::lock_guard lock(policyMu);
  return policy;
}

void SetJobRetryPolicy(RetryPolicy p) {
  std::lock_guard lock(policyMu);
  policy = std::move(p);
}

Error WithRetries(const std::string& what, const std::function<Error()>& attempt) {
  const RetryPolicy p = JobRetryPolicy();
  const size_t attempts = p.pauses.size() + 1;
  for (size_t i = 0;; ++i) {
    Error err = attempt();
    if (!err || i + 1 == attempts) return err;
    log::Warn(what + ": attempt " + std::to_string(i + 1) + " of " + std::to_string(attempts) +
                  " failed, again in " + std::to_string(p.pauses[i].count() / 1000) + " s:",
              err);
    p.sleep(p.pauses[i]);
  }
}

}  // namespace crontab::api
