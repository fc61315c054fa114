// The monthly card gifts: pieces of AtuoReceiveCard and AtuoNaloReceiveCard
// (api/jobs.h) exposed for tests, and the stop of the gift jobs.
//
// A gift is one user's step, `commGive`: a transaction on the "log" database,
// the user's card count (prop 258) from the VADI service, the limit test and
// the log row in receivecardlog, the gift itself (OpDataX "receivecard"), and
// the commit, made only after the service confirmed the gift. So a row in
// receivecardlog stands for a confirmed gift; a gift that was refused, or
// whose outcome is unknown, leaves no row. The job runs one user at a time.
//
// When the step cannot finish:
//   - the registry cannot serve "log" ("commGive", the user and the
//     registry's error): nothing was started;
//   - no VADI client configured: an error line, rollback, no call is made;
//   - GetProp fails after the instance's reconnects ("commGiveGetProp"):
//     rollback, nothing was given;
//   - OpDataX fails after the instance's reconnects ("commGiveOpDataX" with
//     "unconfirmed:" and the error): rollback. The request may have reached
//     the service (a time-out, a connection lost under the call), so the
//     line names the user and the cards for the operator to check;
//   - the commit fails after a confirmed gift: the gift stands without its
//     row; an error line carries the whole row for the operator to add.
// The job always goes on with the next user.
//
// Never twice: before anything else the step reads the user's row of the
// month (same userid and create_date) with a locking read inside its
// transaction, and skips a user who has one. Because the row is written
// before OpDataX and committed only after the service confirmed, a second
// run (another instance, a catch-up, a run by hand) waits on the first
// one's uncommitted row and then sees it. Two steps whose reads both found
// nothing hold gap locks and deadlock on their inserts: the server rolls the
// victim back before its OpDataX, and the victim makes its step once more.
// A lock wait that times out (SetGiftLockWait) rolls back without OpDataX.
// The locking read takes the gap locks of the whole table when userid has
// no index, so gift steps of concurrent runs go one at a time.
//
// Stopping: StopGifts makes every gift job start no further user; a step
// that has not sent OpDataX yet rolls back, one that has waits for the answer
// and commits. WaitGiftsIdle then waits for the jobs to end.
//
// Thread-safety: everything here may be called from any thread. The two
// jobs share one wait group; a service instance schedules only one of them.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/db/engine.h"
#include "utils/error.h"

namespace crontab::api {

// What one user's step came to.
enum class GiftOutcome {
  kGiven,         // confirmed by the service and logged
  kBelowLimit,    // fewer cards than limit_give_card: nothing given
  kDeclined,      // the service answered with a status other than "ok"
  kFailed,        // nothing was sent: database, configuration or GetProp failure
  kUnconfirmed,   // OpDataX did not complete: the outcome is unknown, no row
  kNotLogged,     // confirmed, but the commit failed: no row
  kStopped,       // the service is stopping: rolled back before OpDataX
  kAlreadyGiven,  // the user has the month's row already: skipped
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
  Error ReceiveCard(int64_t cardnum, int64_t tot, db::Tx& tx) const;
};

// One user's step (see above), with the first brand's and the second
// brand's labels; the two are the same.
GiftOutcome commGive(int64_t userID, int64_t tot);
GiftOutcome commNaloGive(int64_t userID, int64_t tot);

// The second brand's cards for a month's quotient: 8400 from 4200 on, 4200
// from 2100 on, else 0.
int64_t NaloCards(int64_t yot);

// How long a step waits for another run's lock on receivecardlog before it
// gives the user up (rolled back, nothing sent). Default: 20 s, below the
// connections' 30 s read limit.
void SetGiftLockWait(std::chrono::seconds wait);

// Makes the gift jobs stop (true) or run again (false, for a new start).
void StopGifts(bool stop = true);
// Waits until no gift job runs or `deadline` passes; true when none runs.
bool WaitGiftsIdle(std::chrono::steady_clock::time_point deadline);

}  // namespace crontab::api
