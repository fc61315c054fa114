// Retries of the jobs' database work.
//
// A database restart is the common cause of a query failing at a job's hour
// (08:00 on the 1st: the nightly maintenance), so the ranking report and the
// wish reset try their statement again after pauses of 5, 15, 30, 60 and 120
// seconds, about four minutes in all, before they give up. A registry that
// cannot serve the database fails an attempt as a failed statement does. Each
// failed attempt that will be tried again is logged at warn level; giving up
// is the caller's to log. The pauses are taken on the run's clock and end at
// once when the run's stop is requested: the run then ends with an error of
// code kCanceled, cut short, and is left for a later run.
//
// The card gifts do not retry: a user's step never runs twice.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/context.h"
#include "utils/error.h"

namespace crontab::api {

// The pauses between the attempts, one per retry.
const std::vector<std::chrono::milliseconds>& RetryPauses();

// Runs `attempt` until it returns no error or the pauses are used up;
// returns the last attempt's error, or one of code kCanceled wrapping it when
// the stop came during a pause. `what` names the work in the log. An
// exception from `attempt` is not caught here: it ends the job (RunGuarded).
Error WithRetries(const Context& ctx, const std::string& what,
                  const std::function<Error()>& attempt);

}  // namespace crontab::api
