/*
 * Gives paying users their monthly cards through the VADI service and records each gift in the log
 * database. A run goes through runGifts: it settles leftover intents, sends the users one by one
 * through guardedGive, containedGive and give, then returns to those whose step ended with a
 * pending intent. The intent is written before the request leaves, so a run that dies in between
 * leaves a row from which SettlePending can judge the outcome by comparing card counts. Runs in
 * this process share the set of active holders, so a run must register its holder through
 * ActiveRun before its steps write intents. Month and holder are fixed once per run and handed
 * down, so a run that passes midnight keeps its month.
 */
#include "api/card_gift.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/jobs.h"
#include "gsdkclient/gsdk.h"
#include "internal/models/card.h"
#include "internal/runs/holder.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"

namespace crontab::api {
namespace {

constexpr int64_t kCard = 258;  // the card's data id at the VADI service

// Expects tot below limit, which both callers test first. With a limit of 3000 and 2800 cards the
// shortfall is 200. The logged text starts with the user id, the returned one leaves it out.
Error limitError(int64_t userID, int64_t tot, int64_t limit) {
  const int64_t need = limit - tot;
  log::Error(std::to_string(userID) + "未满足领取条件，还需充值" + std::to_string(need) +
             "张才可领取,继续努力哦！");
  return Error("未满足领取条件，还需充值" + std::to_string(need) + "张才可领取,继续努力哦！");
}

// Writes into the caller's transaction and leaves the commit to the caller. InsertGiftRow takes a
// GiftIntent, so one is filled here just to carry the row's values; no intent is stored.
Error insertRow(const Context& ctx, const ReceiveCardReq& req, int64_t cardnum, int64_t tot,
                db::Tx& tx, const std::string& month) {
  models::GiftIntent row;
  row.UserId = req.UserId;
  row.Month = month;
  row.Cards = tot;
  row.Before = cardnum;
  if (Error err = models::InsertGiftRow(tx, row, ctx.Now())) {
    log::Error("receivecardlog err :" + err.text() + " ");
    return err;
  }
  return Error();
}

// The user's card count (prop 258), 0 when the service has none.
Result<int64_t> cardCount(gsdk::VADI& vadi, int64_t userID) {
  auto props = vadi.TryGetProp(hprose::Value(userID), {kCard});
  // A failed read stays an error and is not turned into 0. A false 0 would be stored as the count
  // before the gift and mislead a later settlement.
  if (!props.ok()) return props.error();
  auto it = props->find(kCard);
  return it == props->end() ? int64_t{0} : it->second;
}

// The numbers a settlement was decided on, for example "count 3100, before 100, cards 3000". The
// same text goes to the log and, for a given gift, into the intent's settlement.
std::string evidenceText(int64_t count, const models::GiftIntent& in) {
  return "count " + std::to_string(count) + ", before " + std::to_string(in.Before) + ", cards " +
         std::to_string(in.Cards);
}

// The confirmed gift's row and its intent's settlement, in one transaction.
Error settleGiven(const Context& ctx, db::Database& log, const models::GiftIntent& in,
                  const std::string& evidence) {
  auto tx = log.Begin();
  if (!tx.ok()) return tx.error();
  // Leaving here skips the commit, so the intent stays pending and can be settled later.
  if (Error err = models::SettleGiftIntentGiven(*tx, in, ctx.Now(), evidence)) return err;
  return tx->Commit();
}

// A failure is logged and not returned, because the caller's outcome is already decided. An intent
// that could not be dropped makes later steps for this user and month return kHeld until it is
// settled.
void dropIntent(db::Database& log, const models::GiftIntent& in, const char* why) {
  auto dropped = models::DropGiftIntent(log, in.Id);
  if (!dropped.ok()) {
    log::Error("commGive", in.UserId,
               " gift intent " + std::to_string(in.Id) + " could not be dropped (" + why +
                   "), it stays pending: " + dropped.error().text());
  }
}

// One user's step; see card_gift.h. `self` names the run.
GiftOutcome give(const Context& ctx, int64_t userID, int64_t tot, const std::string& month,
                 const std::string& self) {
  // The checks down to the stop test come before the intent is inserted, so leaving at one of them
  // has nothing to undo.
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) {
    log::Error("commGive", userID, engine.error().text());
    return GiftOutcome::kFailed;
  }
  db::Database& log = **engine;

  auto intent = models::FindGiftIntent(log, userID, month);
  if (!intent.ok()) {
    log::Error("commGive", userID, " gift intent lookup: " + intent.error().text());
    return GiftOutcome::kFailed;
  }
  // A given intent ends the matter for the month. A pending one is not judged here: kHeld tells
  // runGifts to come back to the user after the other users are done.
  if (*intent) {
    const models::GiftIntent& in = **intent;
    if (in.State == models::kIntentGiven) {
      log::Info("commGive", userID, " already has the gift of " + month + ": skipped");
      return GiftOutcome::kAlreadyGiven;
    }
    log::Info("commGive", userID,
              " has a pending gift intent of " + month + " (since " + in.Since + ", held by " +
                  in.Holder + "): skipped");
    return GiftOutcome::kHeld;
  }
  // A gift row can exist without an intent, for instance one written through
  // ReceiveCardReq::ReceiveCard, so the intent lookup alone would not rule out a second gift.
  auto row = models::HasGiftRow(log, userID, month);
  if (!row.ok()) {
    log::Error("commGive", userID, " gift row lookup: " + row.error().text());
    return GiftOutcome::kFailed;
  }
  if (*row) {
    log::Info("commGive", userID, " already has the gift of " + month + ": skipped");
    return GiftOutcome::kAlreadyGiven;
  }
  if (!ctx.vadi) {
    log::Error("commGive", userID, " no VADI service configured: no gift made");
    return GiftOutcome::kFailed;
  }
  auto vadi = ctx.vadi->NewClient();
  // The count must be read before the gift is sent. It is stored in the intent, and a settlement
  // later compares the current count with it and with it plus the cards.
  auto before = cardCount(*vadi, userID);
  if (!before.ok()) {
    log::Error("commGiveGetProp", userID, before.error().text());
    return GiftOutcome::kFailed;
  }
  const int64_t limit = ctx.conf->LimitGiveCard;
  // Equal to the limit is enough: with a limit of 3000, 3000 cards pass and 2800 do not. The test
  // follows the count read, so a user below the limit whose count cannot be read ends as kFailed.
  if (tot < limit) {
    (void)limitError(userID, tot, limit);
    log::Error("commGive", "我报错了，快查日志");
    return GiftOutcome::kBelowLimit;
  }
  // The last look at the stop within the step. After this the intent is written and the request
  // sent, and a stop that arrives later lets the step run on to its answer.
  if (ctx.Stopping()) {
    log::Info("commGive", userID, " not given: the service is stopping");
    return GiftOutcome::kStopped;
  }

  models::GiftIntent in;
  in.UserId = userID;
  in.Month = month;
  in.Cards = tot;
  in.Before = *before;
  in.Holder = self;
  // Inserted outside any transaction of this step, so the row is already in the database when the
  // request leaves. If the process ended after sending without it, nothing would show that a gift
  // may have been made.
  auto id = models::InsertGiftIntent(log, in);
  if (!id.ok()) {
    // Two runs can both find no intent above and both reach this insert. The unique key lets one
    // through; the other gets kAlreadyExists and returns before it sends anything.
    if (id.error().code() == ErrorCode::kAlreadyExists) {
      log::Info("commGive", userID, " gift intent of " + month + " taken by another run: skipped");
      return GiftOutcome::kHeld;
    }
    log::Error("commGive", userID, " gift intent: " + id.error().text());
    return GiftOutcome::kFailed;
  }
  // dropIntent needs the row's id to find the intent again.
  in.Id = *id;

  auto ok = vadi->TryOpDataX("receivecard", hprose::Value(userID), {{kCard, tot}},
                             std::vector<std::string>{});
  if (!ok.ok()) {
    // Only kNotSent proves that the service did not see the request. Other errors may come after
    // the gift was applied, so they must neither drop the intent nor lead to a second send here.
    if (ok.error().code() == ErrorCode::kNotSent) {
      // It never reached the service: nothing was given.
      log::Error("commGiveOpDataX", userID, " not sent: " + ok.error().text());
      dropIntent(log, in, "not sent");
      return GiftOutcome::kFailed;
    }
    log::Error("commGiveOpDataX", userID,
               " unconfirmed: " + ok.error().text() + " cards: " + std::to_string(tot) +
                   " (its gift intent stays pending)");
    return GiftOutcome::kUnconfirmed;
  }
  // The service answered and refused, so it is known that no cards were added and the intent can
  // go. A later run may then try the user again.
  if (!*ok) {
    log::Error("commGiveOpDataX", userID, false);
    dropIntent(log, in, "refused");
    return GiftOutcome::kDeclined;
  }

  std::printf("receivecard %" PRId64 " map[%" PRId64 ":%" PRId64 "]\n", userID, kCard, tot);
  // Flushed before the database is touched, so the confirmed gift shows on standard output even if
  // the settlement below fails.
  std::fflush(stdout);
  // A failure here does not undo the gift. The intent stays pending with its count and cards, and
  // the logged SQL carries the same values, for example before 0, cards 2502, after 2502.
  if (Error err = settleGiven(ctx, log, in, "confirmed by the service")) {
    log::Error("commGive commit failed, the gift stands without its row (its gift intent stays "
               "pending):",
               err, "userid:", userID, "data_value:", tot, "before:", in.Before,
               "after:", in.Before + tot, "sql:", models::GiftRowSQL(in, ctx.Now()));
    return GiftOutcome::kNotLogged;
  }
  return GiftOutcome::kGiven;
}

// Runs the step where nothing else would catch: an unexpected exception
// that escapes it is logged, and the job goes on.
GiftOutcome containedGive(const Context& ctx, int64_t userID, int64_t tot,
                          const std::string& month, const std::string& self) {
  try {
    return give(ctx, userID, tot, month, self);
  } catch (const std::exception& e) {
    log::Error("commGive", userID, e.what());
  } catch (...) {
    log::Error("commGive", userID, "unknown failure");
  }
  return GiftOutcome::kFailed;
}

// The label values of the gift metric. The switch has no default, and the return after it answers
// for a value outside the enumeration.
const char* metricName(GiftOutcome o) {
  switch (o) {
    case GiftOutcome::kGiven: return "given";
    case GiftOutcome::kBelowLimit: return "below_limit";
    case GiftOutcome::kDeclined: return "declined";
    case GiftOutcome::kFailed: return "failed";
    case GiftOutcome::kUnconfirmed: return "unconfirmed";
    case GiftOutcome::kNotLogged: return "not_logged";
    case GiftOutcome::kStopped: return "stopped";
    case GiftOutcome::kAlreadyGiven: return "already_given";
    case GiftOutcome::kHeld: return "held";
  }
  return "failed";
}

// The step, counted by its outcome (crontab_gifts_total). It runs on the
// job's own thread: the job waits for each step before the next anyway, and
// a thread per step cost a thread's start and two hand-overs per user.
GiftOutcome guardedGive(const Context& ctx, int64_t userID, int64_t tot, const std::string& month,
                        const std::string& self) {
  const GiftOutcome o = containedGive(ctx, userID, tot, month, self);
  // Counts steps, not users: a user who gets a second step at the end of runGifts is counted
  // twice.
  metrics::GiftStep(metricName(o));
  return o;
}

// The runs of this process that are under way: their own intents are not
// another run's to settle.
struct ActiveRuns {
  Mutex mu;
  std::set<std::string> holders GUARDED_BY(mu);
};
ActiveRuns& activeRuns() {
  static ActiveRuns* runs = new ActiveRuns;  // never destroyed: runs may outlive main
  return *runs;
}

// Keeps a holder in the active set for as long as the object lives. It must outlive the run's
// steps: once the name is erased, holderLiveness reports the holder as gone and another run may
// settle an intent whose request is still under way.
class ActiveRun {
 public:
  explicit ActiveRun(std::string holder) : holder_(std::move(holder)) {
    MutexLock lock(&activeRuns().mu);
    activeRuns().holders.insert(holder_);
  }
  ~ActiveRun() {
    MutexLock lock(&activeRuns().mu);
    activeRuns().holders.erase(holder_);
  }
  // A copy would erase the holder when destroyed, while the original run is still going on.
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  std::string holder_;
};

// Whether the holder of an intent may still send or answer its gift.
runs::Liveness holderLiveness(const Context& ctx, const std::string& holder,
                              const std::string& self) {
  // This test has to come first. The calling run is usually still in the active set, so the next
  // test would call it alive and its own unconfirmed gifts could not be settled at the end of the
  // run.
  if (holder == self) return runs::Liveness::kGone;  // this run's own steps have ended
  // For a holder of this process the set gives a definite answer without Redis: a name that is no
  // longer in it belongs to a run that has ended.
  if (runs::ProcessOf(holder) == runs::ProcessHolder()) {
    MutexLock lock(&activeRuns().mu);
    return activeRuns().holders.count(holder) ? runs::Liveness::kAlive : runs::Liveness::kGone;
  }
  return runs::RunLiveness(holder, ctx.redis);
}

const char* settlementName(Settlement s) {
  switch (s) {
    case Settlement::kGiven: return "given";
    case Settlement::kNotGiven: return "not_given";
    case Settlement::kPending: return "pending";
    case Settlement::kSkipped: return "skipped";
  }
  return "pending";
}

// Settles one intent whose holder is gone, from the user's card count.
Settlement settleOne(const Context& ctx, db::Database& log, const models::GiftIntent& in) {
  const std::string what = "gift intent of user " + std::to_string(in.UserId) + ", month " +
                           in.Month + " (held by " + in.Holder + ", since " + in.Since + ")";
  if (!ctx.vadi) {
    log::Error(what + ": no VADI service configured to settle it; it stays pending");
    return Settlement::kPending;
  }
  // The temporary client lives until the end of this statement, which is long enough because
  // cardCount returns a plain number or an error.
  auto count = cardCount(*ctx.vadi->NewClient(), in.UserId);
  if (!count.ok()) {
    log::Error(what + ": the card count cannot be read, it stays pending:", count.error());
    return Settlement::kPending;
  }
  const std::string evidence = evidenceText(*count, in);
  // The match must be exact. With 100 before and 3000 cards, 3100 means given and 100 means not
  // given; 50 or 3200 fits neither and is left to the operator.
  if (*count == in.Before + in.Cards) {
    if (Error err = settleGiven(ctx, log, in, "settled as given: " + evidence)) {
      log::Error(what + ": settled as given (" + evidence + "), but the row could not be "
                 "written, it stays pending:",
                 err, "sql:", models::GiftRowSQL(in, ctx.Now()));
      return Settlement::kPending;
    }
    log::Warn(what + ": settled as given: " + evidence);
    return Settlement::kGiven;
  }
  if (*count == in.Before) {
    auto dropped = models::DropGiftIntent(log, in.Id);
    // A drop that finds nothing means the intent was settled by someone else in the meantime.
    // Returning kNotGiven then would let runGifts make the gift again, so the result is kPending.
    if (!dropped.ok() || !*dropped) {
      log::Error(what + ": settled as not given (" + evidence + "), but the intent could not be "
                 "dropped, it stays pending:",
                 dropped.ok() ? Error("it is not pending any more") : dropped.error());
      return Settlement::kPending;
    }
    log::Warn(what + ": settled as not given: " + evidence);
    return Settlement::kNotGiven;
  }
  log::Error(what + ": the card count fits neither outcome (" + evidence +
             "); it stays pending for the operator");
  return Settlement::kPending;
}

}  // namespace

// Works in two passes: the first sorts out intents that may not be touched and collects the rest,
// the second settles those after one common wait. If the database or the list cannot be read, the
// result is empty, the same as when nothing is pending.
std::vector<std::pair<int64_t, Settlement>> SettlePending(const Context& ctx,
                                                          const std::string& month,
                                                          const std::string& self,
                                                          const std::vector<int64_t>* users) {
  std::vector<std::pair<int64_t, Settlement>> out;
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) return out;
  db::Database& log = **engine;
  auto pending = models::PendingGiftIntents(log, month);
  if (!pending.ok()) {
    log::Error("gift intents of " + month + " cannot be read:", pending.error());
    return out;
  }
  std::vector<models::GiftIntent> due;
  int64_t wait = 0;
  for (const models::GiftIntent& in : *pending) {
    // Intents of users outside the given list are passed over and do not appear in the result.
    if (users && std::find(users->begin(), users->end(), in.UserId) == users->end()) continue;
    const std::string what = "gift intent of user " + std::to_string(in.UserId) + ", month " +
                             in.Month + " (held by " + in.Holder + ", since " + in.Since + ")";
    if (!ctx.gifts.autoSettle) {
      log::Warn(what + ": pending; automatic settlement is off, it waits for the operator");
      out.emplace_back(in.UserId, Settlement::kSkipped);
      continue;
    }
    const runs::Liveness holder = holderLiveness(ctx, in.Holder, self);
    if (holder != runs::Liveness::kGone) {
      log::Info(what + (holder == runs::Liveness::kAlive
                            ? ": its run still goes on, not settled"
                            : ": its holder cannot be checked from here (another host, no "
                              "Redis); it waits for the operator"));
      out.emplace_back(in.UserId, Settlement::kSkipped);
      continue;
    }
    // One pause covers all due intents, so the youngest decides its length. With a settle age of
    // 60 s and ages of 45 and 10 s the waits are 15 and 50, and 50 is kept. A value of 0 or less
    // means no pause.
    wait = std::max<int64_t>(wait, ctx.gifts.settleAge.count() - in.AgeSeconds);
    due.push_back(in);
  }
  if (due.empty()) return out;
  if (wait > 0) {
    log::Info(std::to_string(due.size()) + " pending gift intents of " + month +
              " are settled in " + std::to_string(wait) +
              " s (a request sent just before its holder ended may still be on its way)");
    // A stop during the pause leaves the due intents untouched. They are reported as skipped and
    // stay pending for a later run.
    if (!ctx.Pause(std::chrono::seconds(wait))) {
      for (const auto& in : due) out.emplace_back(in.UserId, Settlement::kSkipped);
      return out;
    }
  }
  for (const models::GiftIntent& in : due) {
    const Settlement s = settleOne(ctx, log, in);
    // Only intents that reached settleOne are counted; skipped ones are not.
    metrics::GiftSettled(settlementName(s));
    out.emplace_back(in.UserId, s);
  }
  return out;
}

// Neither the holder nor the intent's age is looked at here: the operator's decision stands in for
// the card count.
Error SettleByHand(const Context& ctx, int64_t user, const std::string& month, bool given,
                   const std::string& who) {
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) return engine.error();
  db::Database& log = **engine;
  if (Error err = models::EnsureGiftIntentTable(log)) return err;
  auto intent = models::FindGiftIntent(log, user, month);
  if (!intent.ok()) return intent.error();
  // An intent already settled as given is treated like a missing one, so repeating the command
  // does not write a second gift row.
  if (!*intent || (*intent)->State != models::kIntentPending) {
    return Error(ErrorCode::kNotFound, "user " + std::to_string(user) +
                                           " has no pending gift intent of " + month);
  }
  const models::GiftIntent& in = **intent;
  const std::string what = "gift intent of user " + std::to_string(user) + ", month " + month +
                           " (held by " + in.Holder + ", since " + in.Since + ")";
  if (given) {
    if (Error err = settleGiven(ctx, log, in, "settled as given by hand (" + who + ")")) {
      return err;
    }
    log::Warn(what + ": settled as given by hand (" + who + ")");
  } else {
    auto dropped = models::DropGiftIntent(log, in.Id);
    if (!dropped.ok()) return dropped.error();
    // The intent was pending at the lookup above but no longer at the drop, so another settlement
    // came first and its result stands.
    if (!*dropped) {
      return Error(ErrorCode::kNotFound, "the gift intent of user " + std::to_string(user) +
                                             " was settled meanwhile");
    }
    log::Warn(what + ": settled as not given by hand (" + who + ")");
  }
  CountPendingIntents(ctx);
  return Error();
}

Result<std::vector<models::GiftIntent>> PendingIntents(const Context& ctx,
                                                       const std::string& month) {
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) return engine.error();
  // Creates the table if needed, so that asking before the first gift run does not fail on a
  // missing table.
  if (Error err = models::EnsureGiftIntentTable(**engine)) return err;
  return models::PendingGiftIntents(**engine, month);
}

void CountPendingIntents(const Context& ctx) {
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) return;
  auto n = models::CountPendingGiftIntents(**engine);
  // If the count fails the gauge keeps its last value instead of showing a false 0.
  if (n.ok()) metrics::GiftIntentsPending(*n);
}

void SettleAtStart(const Context& ctx, const ctime::Time& at) {
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) return;
  if (Error err = models::EnsureGiftIntentTable(**engine)) {
    log::Error("gift intents:", err);
    return;
  }
  // A fresh name that no intent carries. Nothing is given under it, so it needs no ActiveRun
  // entry.
  const std::string self = runs::NewRunHolder();
  (void)SettlePending(ctx, at.Format("%Y%m"), self);
  CountPendingIntents(ctx);
}

namespace {

using Query = Result<std::vector<models::PayCount>> (*)(db::Registry& dbs, const ctime::Time& at);
using Cards = int64_t (*)(int64_t yot);

// The first brand gives as many cards as were paid for; the function exists to fit the Cards
// parameter of runGifts.
int64_t sameAsPaid(int64_t yot) { return yot; }

// A user not served for another reason than the limit or an earlier gift.
bool failed(GiftOutcome o) {
  // A user held by another run counts as failed here. runGifts afterwards excludes those whose
  // holder is known to be alive.
  return o != GiftOutcome::kGiven && o != GiftOutcome::kBelowLimit &&
         o != GiftOutcome::kAlreadyGiven;
}

// "given 3, below limit 0, ...": the users' outcomes of a run.
std::string countsText(std::map<GiftOutcome, int>& counts) {
  // Indexing the map adds a 0 for an outcome that did not occur, which is why the map is taken by
  // non-const reference.
  auto n = [&](GiftOutcome o) { return std::to_string(counts[o]); };
  return "given " + n(GiftOutcome::kGiven) + ", below limit " + n(GiftOutcome::kBelowLimit) +
         ", declined " + n(GiftOutcome::kDeclined) + ", failed " + n(GiftOutcome::kFailed) +
         ", unconfirmed " + n(GiftOutcome::kUnconfirmed) + ", not logged " +
         n(GiftOutcome::kNotLogged) + ", pending elsewhere " + n(GiftOutcome::kHeld) +
         ", already given " + n(GiftOutcome::kAlreadyGiven);
}

// The order matters: the intent table must exist and the holder be registered before old intents
// are settled, and these are settled before the first step, since a step skips a user with a
// pending intent.
Error runGifts(const Context& ctx, const char* startLine, Query query, Cards cards,
               const ctime::Time& at) {
  log::Info(startLine);
  if (ctx.Stopping()) return ErrGiftsStopped;
  // The gift rows' create_date: the month of the firing.
  const std::string month = at.Format("%Y%m");
  auto engine = ctx.databases->Engine("log");
  if (!engine.ok()) {
    log::Error("AtuoReceiveCard", engine.error());
    return engine.error();
  }
  if (Error err = models::EnsureGiftIntentTable(**engine)) {
    log::Error("AtuoReceiveCard", err);
    return err;
  }
  const std::string self = runs::NewRunHolder();
  const ActiveRun active(self);
  const runs::Heartbeat heartbeat(ctx.redis, self);

  // Leftovers of the month whose holders are gone: settled first, so that a
  // gift known not to have been made is made in this run.
  (void)SettlePending(ctx, month, self);
  // The settlement above may have paused for the settle age, so the stop is looked at again before
  // the pay table is read.
  if (ctx.Stopping()) return ErrGiftsStopped;

  auto rows = query(*ctx.databases, at);
  if (!rows.ok()) {
    log::Error("AtuoReceiveCard", rows.error());
    return rows.error();
  }
  std::map<int64_t, GiftOutcome> outcome;  // per user, the last word
  std::vector<int64_t> unsettled;          // pending after their step
  size_t done = 0;
  bool stopped = false;
  for (const models::PayCount& row : *rows) {
    if (ctx.Stopping()) {
      log::Info("gift job stopping: " + std::to_string(rows->size() - done) +
                " users left for this month");
      stopped = true;
      break;
    }
    const GiftOutcome o = guardedGive(ctx, row.Userid, cards(row.Yot), month, self);
    outcome[row.Userid] = o;
    ++done;
    // The flag is needed for the last user: the loop then ends without another look at the stop,
    // and the run would otherwise not report that it was stopped.
    if (o == GiftOutcome::kStopped) stopped = true;
    // These three outcomes have in common that the user has a pending intent for the month, so a
    // settlement can still change them.
    if (o == GiftOutcome::kUnconfirmed || o == GiftOutcome::kNotLogged ||
        o == GiftOutcome::kHeld) {
      unsettled.push_back(row.Userid);
    }
  }

  // The run's own unknown outcomes, and the users another run held, once
  // their holders are gone: settled now rather than left for the operator.
  std::set<int64_t> heldByLiveRuns;
  // Skipped after a stop, since settling may have to wait for the settle age. The intents stay
  // pending and the next run for the month takes them up at its start.
  if (!stopped && !unsettled.empty()) {
    std::map<int64_t, int64_t> cardsOf;
    for (const auto& row : *rows) cardsOf[row.Userid] = cards(row.Yot);
    for (const auto& [user, s] : SettlePending(ctx, month, self, &unsettled)) {
      if (s == Settlement::kGiven) outcome[user] = GiftOutcome::kGiven;
      // The drop has removed the intent, so a new step can insert its own and read a new count.
      // Settlements that end as pending or skipped leave the user's earlier outcome in place.
      if (s == Settlement::kNotGiven && !ctx.Stopping()) {
        outcome[user] = guardedGive(ctx, user, cardsOf[user], month, self);
      }
    }
    // What another run did meanwhile with the users it held.
    for (int64_t user : unsettled) {
      // Looks only at users still held after the settlement. Their intent is read afresh because
      // the other run may have finished in the meantime; if the read fails the user stays held and
      // counts as not served.
      if (outcome[user] != GiftOutcome::kHeld) continue;
      auto in = models::FindGiftIntent(**engine, user, month);
      if (!in.ok()) continue;
      if (!*in) {
        // Dropped by its holder: refused or never sent. One more step.
        if (!ctx.Stopping()) outcome[user] = guardedGive(ctx, user, cardsOf[user], month, self);
      } else if ((*in)->State == models::kIntentGiven) {
        outcome[user] = GiftOutcome::kAlreadyGiven;
      } else if (holderLiveness(ctx, (*in)->Holder, self) == runs::Liveness::kAlive) {
        // Another run's gift in flight: that run answers for it.
        heldByLiveRuns.insert(user);
      }
    }
  }
  CountPendingIntents(ctx);

  std::map<GiftOutcome, int> counts;
  int notServed = 0;
  for (const auto& [user, o] : outcome) {
    ++counts[o];
    // Example: of four users two end as given, one intent fits neither count and one belongs to a
    // live run. The last is left out, so the error says "1 of 4 users not served", while the tally
    // shows two as pending elsewhere.
    if (failed(o) && !heldByLiveRuns.count(user)) ++notServed;
  }
  const std::string tally = countsText(counts);
  if (!rows->empty()) log::Info("gift job done: " + tally);
  // Comes before the failure count, so a stopped run returns ErrGiftsStopped even if some users
  // failed.
  if (stopped) return ErrGiftsStopped;
  if (notServed > 0) {
    return Error(std::to_string(notServed) + " of " + std::to_string(rows->size()) +
                 " users not served (" + tally + ")");
  }
  return Error();
}

}  // namespace

Error ReceiveCardReq::ReceiveCard(const Context& ctx, int64_t cardnum, int64_t tot,
                                  db::Tx& tx) const {
  // Checks the limit and writes the row, nothing more: it sends no gift, writes no intent and does
  // not commit the caller's transaction.
  const int64_t limit = ctx.conf->LimitGiveCard;
  if (tot < limit) return limitError(UserId, tot, limit);
  return insertRow(ctx, *this, cardnum, tot, tx, ctx.Now().Format("%Y%m"));
}

Error ReceiveCardReq::ReceiveCard(int64_t cardnum, int64_t tot, db::Tx& tx) const {
  return ReceiveCard(DefaultContext(), cardnum, tot, tx);
}

// A run of a single user with its own holder. It settles nothing afterwards, so an unconfirmed
// gift stays pending until a later settlement of that month. The intent table must already exist,
// as it is not created here.
GiftOutcome commGive(const Context& ctx, int64_t userID, int64_t tot) {
  const std::string self = runs::NewRunHolder();
  const ActiveRun active(self);
  return guardedGive(ctx, userID, tot, ctx.Now().Format("%Y%m"), self);
}
GiftOutcome commNaloGive(const Context& ctx, int64_t userID, int64_t tot) {
  return commGive(ctx, userID, tot);
}
GiftOutcome commGive(int64_t userID, int64_t tot) { return commGive(DefaultContext(), userID, tot); }
GiftOutcome commNaloGive(int64_t userID, int64_t tot) {
  return commNaloGive(DefaultContext(), userID, tot);
}

// The higher tier is tested first, because 4200 also passes the second test. So 4199 gives 4200
// cards, 4200 gives 8400, and 2099 or a negative value gives 0, which any positive limit then
// refuses.
int64_t NaloCards(int64_t yot) {
  if (yot >= 4200) return 8400;
  if (yot >= 2100) return 4200;
  return 0;
}

// Returned unchanged by runGifts, so a caller can compare a job's result with it to tell a stop
// from a failure.
const Error ErrGiftsStopped =
    Error::Sentinel(ErrorCode::kCanceled, "the service stopped the gift job");

// The firing time, not the clock, selects the pay table and the month of the gifts, so a firing
// made up for later still gives for its own month.
Error AtuoReceiveCard(const Context& ctx, const ctime::Time& at) {
  return runGifts(ctx, "开始跑赠卡啦", models::AutoGetPayUser, sameAsPaid, at);
}

// Differs from the first brand in the query and in mapping the result to tiers. Intents are keyed
// by user and month without the brand, so a user who already has a gift of the month from the
// other job is skipped.
Error AtuoNaloReceiveCard(const Context& ctx, const ctime::Time& at) {
  return runGifts(ctx, "nalo开始跑赠卡啦", models::AutoGetNaloPayUser, NaloCards, at);
}

}  // namespace crontab::api
