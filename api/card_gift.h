// The monthly card gifts: pieces of AtuoReceiveCard and AtuoNaloReceiveCard
// (api/jobs.h) exposed for tests and for the operator's commands.
//
// Every user's gift is given at most once, whatever crashes, lost answers,
// second instances or database settings come in between, and a gift whose
// outcome is not known is never left silently: it stays a pending gift
// intent (internal/models/gift_intent.h) that the service settles from
// evidence or the operator settles by hand.
//
// One user's step, `commGive`:
//   1. the user's intent of the month: given already (or a gift row of the
//      month in receivecardlog, from an earlier version or by hand): skipped;
//      pending: held by another run or of unknown outcome: skipped here
//      (settled at the end of the run when its holder is gone);
//   2. the user's card count (prop 258) from the VADI service: `before`;
//   3. the limit test (limit_give_card): below it, nothing is written;
//   4. the intent, written and committed before anything is sent; the
//      unique key on (user, month) makes exactly one run win it, under any
//      isolation level; a run that loses skips the user;
//   5. the gift, OpDataX "receivecard" with {258: cards};
//   6. confirmed ("ok"): the line "receivecard <user> map[258:<cards>]", then
//      the gift row and the intent's settlement as given, in one transaction.
//      A refusal (another status) drops the intent; an error that surely
//      never reached the service (code kNotSent) drops it too; every other
//      error (no answer, a lost connection, an error the service answered)
//      leaves it pending: the outcome is unknown. A commit that fails after
//      a confirmed gift leaves it pending too, and logs the row as SQL an
//      operator can paste.
// A crash anywhere leaves at most one pending intent per user.
//
// Settlement of pending intents: at the start of every gift run, for the
// run's month, and at its end, for the users it found pending or left
// unconfirmed. An intent is settled only when its holder run is gone (this
// run's own ended steps; another run that is not alive any more: its
// process ended, or its heartbeat in Redis lapsed) and it is older than
// GiftSettings::settleAge (the run waits for that, stoppable). Then the
// user's card count decides:
//   exactly before + cards: given - the gift row is written from the intent
//     and the intent settled, in one transaction;
//   exactly before: not given - the intent is dropped, and the gift is made
//     as usual (at the end of a run: at once);
//   anything else: it stays pending for the operator (`crontab gifts
//     pending`, `crontab gifts settle`).
// Each settlement is logged with its evidence. GiftSettings::autoSettle off
// leaves every pending intent for the operator. Residual risk, documented
// for the operator: a user whose count moved by exactly the gift's cards in
// between (spent them, or bought the same amount) is settled wrongly.
//
// Stopping: once the run's stop is requested the job starts no further user;
// a step that has not sent OpDataX yet sends nothing (its intent, if any,
// dropped), one that has waits for the answer and settles it. The job then
// returns ErrGiftsStopped, and whoever runs it waits for that.
//
// Everything a step uses comes from its context (api/context.h).
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/context.h"
#include "internal/models/gift_intent.h"
#include "pkg/db/engine.h"
#include "utils/error.h"

namespace crontab::api {

// What one user's step came to.
enum class GiftOutcome {
  kGiven,         // confirmed by the service and logged
  kBelowLimit,    // fewer cards than limit_give_card: nothing given
  kDeclined,      // the service answered with a status other than "ok"
  kFailed,        // nothing was sent: database, configuration or GetProp failure
  kUnconfirmed,   // OpDataX did not complete: the outcome is unknown, intent pending
  kNotLogged,     // confirmed, but the commit failed: intent pending
  kStopped,       // the run's stop came: nothing sent
  kAlreadyGiven,  // the user has the month's gift already: skipped
  kHeld,          // the user has a pending intent (another run's, or unknown): skipped
};

// The gift request of one user; the gift fills UserId and Num.
struct ReceiveCardReq {
  int64_t UserId = 0;
  int64_t Num = 0;
  std::string AppID;
  std::string ChannelID;
  int64_t Region = 0;
  std::string FromType;

  // Tests `tot` against limit_give_card and writes the log row in `tx`:
  // userid, data_value = tot, created_at (now), create_date (this month,
  // YYYYMM), before = cardnum, after = cardnum + tot. Below the limit: the
  // refusal is logged with the user id and returned (nothing is written).
  // The limit and the time come from `ctx`; the form without one uses the
  // process's default wiring.
  Error ReceiveCard(const Context& ctx, int64_t cardnum, int64_t tot, db::Tx& tx) const;
  Error ReceiveCard(int64_t cardnum, int64_t tot, db::Tx& tx) const;
};

// One user's step (see above) for the month of the context's clock, with
// the first brand's and the second brand's labels; the two are the same.
// The forms without a context use the process's default wiring.
GiftOutcome commGive(const Context& ctx, int64_t userID, int64_t tot);
GiftOutcome commNaloGive(const Context& ctx, int64_t userID, int64_t tot);
GiftOutcome commGive(int64_t userID, int64_t tot);
GiftOutcome commNaloGive(int64_t userID, int64_t tot);

// The second brand's cards for a month's quotient: 8400 from 4200 on, 4200
// from 2100 on, else 0.
int64_t NaloCards(int64_t yot);

// What a settlement came to.
enum class Settlement {
  kGiven,     // evidence: count == before + cards; row written, intent given
  kNotGiven,  // evidence: count == before; intent dropped
  kPending,   // anything else, or the count could not be read: still pending
  kSkipped,   // its holder still runs (or cannot be checked), or settlement is off
};

// Settles the pending intents of `month` (all of them, or only those of
// `users` when given) whose holders are gone, as described above; `self` is
// the calling run's holder, whose own intents count as ended. Waits for the
// settle age first (stoppable: kSkipped for the rest when the stop comes).
// Returns the outcome per user.
std::vector<std::pair<int64_t, Settlement>> SettlePending(const Context& ctx,
                                                          const std::string& month,
                                                          const std::string& self,
                                                          const std::vector<int64_t>* users = nullptr);

// The operator's hand: settles the pending intent of (user, month) as given
// (the gift row written from the intent, in one transaction with the
// intent) or not given (the intent dropped). An error of code kNotFound when
// the user has no pending intent of the month. Logged with `who`.
Error SettleByHand(const Context& ctx, int64_t user, const std::string& month, bool given,
                   const std::string& who);

// The pending intents (of `month`, or of every month when empty).
Result<std::vector<models::GiftIntent>> PendingIntents(const Context& ctx,
                                                       const std::string& month);

// Counts the pending intents and sets the gauge crontab_gift_intents_pending.
void CountPendingIntents(const Context& ctx);

// The service's start: the pending intents of the month of the gift job's
// latest firing `at` whose holders are gone are settled (a gift job the
// catch-up runs settles them itself), and the pending ones counted.
void SettleAtStart(const Context& ctx, const ctime::Time& at);

}  // namespace crontab::api
