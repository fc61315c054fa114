// RetryPause: the pause between two attempts of one call (the client's
// retries of an idempotent call, the VADI instance's re-sends and
// reconnects).
//
// It is taken on the process clock (pkg/clock), so a test's clock sees it
// and may end it early by moving the time; and it lasts at most `d` of
// steady time whatever that clock does: a call's length is steady time, like
// its deadline, and a clock that stands still (a test's manual clock, under
// which a job's calls run) must not hold a call for good. (clock::Pause,
// which waits on a manual clock until the test moves it, is for the pauses
// of background work, which a test walks through by moving the time.)
//
// Thread-safety: may be called from any thread.
#pragma once

#include <chrono>

namespace crontab::rpc {

// Pauses for `d` (nothing for d <= 0).
void RetryPause(std::chrono::nanoseconds d);

}  // namespace crontab::rpc
