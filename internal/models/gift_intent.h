// Gift intents: the service's own record that a card gift is about to be
// sent, in table log.crontab_gift_intent of the "log" database.
//
// An intent is written and committed before the gift's OpDataX leaves, with
// a unique key on (userid, month): whoever inserts it is the one run that may
// send that user's gift of that month, whatever the database's isolation
// level, on any instance. It holds what the gift was about: the cards, the
// user's card count before, the run that holds it (its holder) and when.
//
// States:
//   pending - written before the gift; the outcome is not known yet (in
//             flight, or unknown: no answer, a lost connection, a crash, a
//             failed commit)
//   given   - the gift is confirmed and its receivecardlog row written, in
//             the same transaction that moved the intent here
// A gift the service refused, or one that surely never left, drops its
// intent (the row is deleted), so a later run may make it.
//
// The table is created when missing (CREATE TABLE IF NOT EXISTS) when the
// login may; the same SQL is in docs/OPERATIONS.md for operators who grant
// no DDL. receivecardlog itself is not altered.
//
// Every statement binds its values. Thread-safety: the functions may be
// called from any thread; each uses the engine's pool or the given Tx.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ctime/ctime.h"
#include "pkg/db/engine.h"
#include "utils/error.h"

namespace crontab::models {

inline constexpr char kGiftIntentTable[] = "log.crontab_gift_intent";
inline constexpr char kIntentPending[] = "pending";
inline constexpr char kIntentGiven[] = "given";

struct GiftIntent {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string Month;  // create_date of the gift row, YYYYMM
  int64_t Cards = 0;
  int64_t Before = 0;  // the user's card count before the gift
  std::string State;
  std::string Holder;    // the run that wrote it (runs/instance.h)
  // When it was written, by the database server's clock (so ages never mix
  // two clocks): the text as stored, and its age when it was read.
  std::string Since;
  int64_t AgeSeconds = 0;
  std::string Evidence;  // how it was settled; empty while pending
};

// The table's definition, as CREATE TABLE IF NOT EXISTS.
const std::string& GiftIntentDDL();

// Makes sure the table is there: nothing when it is, created when it is not
// and the login may. Otherwise an error that names the table and says where
// its SQL is.
Error EnsureGiftIntentTable(db::Database& log);

// Writes a pending intent; its id. An error of code kAlreadyExists when the
// user has an intent of the month already (another run holds the gift).
Result<int64_t> InsertGiftIntent(db::Database& log, const GiftIntent& intent);

// The intent of (user, month), if any.
Result<std::optional<GiftIntent>> FindGiftIntent(db::Database& log, int64_t user,
                                                 const std::string& month);

// Pending intents, oldest first: of `month`, or of every month when empty.
Result<std::vector<GiftIntent>> PendingGiftIntents(db::Database& log, const std::string& month);

// Drops a pending intent (the gift was not made). True when it was pending
// and is gone; false when it was not pending any more.
Result<bool> DropGiftIntent(db::Database& log, int64_t id);

// In `tx`: the gift row of the intent in receivecardlog (created_at `now`,
// before, after = before + cards), and the intent moved from pending to
// given with `evidence`. An error when the intent was not pending (nothing
// is then to be committed).
Error SettleGiftIntentGiven(db::Tx& tx, const GiftIntent& intent, const ctime::Time& now,
                            const std::string& evidence);

// In `tx`: the gift row of `gift` in receivecardlog: userid, data_value =
// cards, created_at `now`, create_date = month, before, after = before +
// cards.
Error InsertGiftRow(db::Tx& tx, const GiftIntent& gift, const ctime::Time& now);

// The SQL of the gift row of `intent`, as an operator would paste it.
std::string GiftRowSQL(const GiftIntent& intent, const ctime::Time& now);

// Whether the user has a gift row of the month in receivecardlog (written
// by an earlier version of the service, or by hand).
Result<bool> HasGiftRow(db::Database& log, int64_t user, const std::string& month);

// How many intents are pending, over every month.
Result<int64_t> CountPendingGiftIntents(db::Database& log);

}  // namespace crontab::models
