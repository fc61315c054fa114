// The job bodies: the entry points that the schedule table
// (cmd/crontab/schedule.h) runs. Each runs to completion on the calling
// thread and handles and logs its own failures.
//
// Every run is for one firing: `at` is the scheduled time it runs for, and
// every calendar decision of the job (run date, day of month, previous month,
// table name, subject, attachment name, create_date) comes from it, not from
// the clock, so a firing caught up late or run by hand does what it would
// have done on time. The result says whether the run succeeded; a failed run
// is not retried by the job. A run that the context's stop cut short returns
// an error of code kCanceled (ErrGiftsStopped for the card gifts).
//
// Everything a run uses comes from its context (api/context.h). The forms
// without a context run with the process's default wiring for the current
// time and drop the result.
#pragma once

#include "api/context.h"
#include "pkg/ctime/ctime.h"
#include "utils/error.h"

namespace crontab::api {

// Payment ranking report of the fishing game: the month so far (daily run,
// from the 20th on; before that it does nothing and succeeds) or the previous
// month (monthly run), mailed as CSV. Fails when the ranking query or the
// mail failed.
Error FishRank(const Context& ctx, bool monthly, const ctime::Time& at);
inline void FishRank(bool monthly) {
  const Context ctx = DefaultContext();
  (void)FishRank(ctx, monthly, ctx.Now());
}

// Monthly card gift of the "brivel" brand. Fails when the users could not be
// read or a user's gift was not made for another reason than the limit or an
// earlier gift (card_gift.h); ErrGiftsStopped when the stop came before its
// last user.
Error AtuoReceiveCard(const Context& ctx, const ctime::Time& at);
inline void AtuoReceiveCard() {
  const Context ctx = DefaultContext();
  (void)AtuoReceiveCard(ctx, ctx.Now());
}

// Monthly card gift of the "zuno" brand; results as AtuoReceiveCard.
Error AtuoNaloReceiveCard(const Context& ctx, const ctime::Time& at);
inline void AtuoNaloReceiveCard() {
  const Context ctx = DefaultContext();
  (void)AtuoNaloReceiveCard(ctx, ctx.Now());
}

// Daily reset of the users' wish data, when switched on (off: succeeds).
Error UserWish(const Context& ctx, const ctime::Time& at);
inline void UserWish() {
  const Context ctx = DefaultContext();
  (void)UserWish(ctx, ctx.Now());
}

// What a gift job returns when the stop came before its last user (code
// kCanceled).
extern const Error ErrGiftsStopped;

}  // namespace crontab::api
