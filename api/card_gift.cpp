#include "api/card_gift.h"

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/jobs.h"
#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "internal/models/card.h"
#include "pkg/ctime/ctime.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"

namespace crontab::api {
namespace {

constexpr int64_t kCard = 258;  // the card's data id at the VADI service

// Counts running tasks; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// The job loop waits here for each user's step.
WaitGroup ws;

// Stop of the gift jobs. A job counts itself in `active` before it looks at
// `stopping`, and StopGifts sets `stopping` before WaitGiftsIdle reads
// `active` under the same mutex: either the waiter sees the job, or the job
// sees the stop.
std::atomic<bool> stopping{false};
std::mutex activeMu;
std::condition_variable activeCv;
int active = 0;  // guarded by activeMu

class ActiveJob {
 public:
  ActiveJob() {
    std::lock_guard lock(activeMu);
    ++active;
  }
  ~ActiveJob() {
    std::lock_guard lock(activeMu);
    if (--active == 0) activeCv.notify_all();
  }
  ActiveJob(const ActiveJob&) = delete;
  ActiveJob& operator=(const ActiveJob&) = delete;
};

Error limitError(int64_t userID, int64_t tot, int64_t limit) {
  const int64_t need = limit - tot;
  log::Error(std::to_string(userID) + "未满足领取条件，还需充值" + std::to_string(need) +
             "张才可领取,继续努力哦！");
  return Error("未满足领取条件，还需充值" + std::to_string(need) + "张才可领取,继续努力哦！");
}

Error insertRow(const ReceiveCardReq& req, int64_t cardnum, int64_t tot, db::Tx& tx,
                const std::string& month) {
  const ctime::Time now = ctime::Now();
  auto res = tx.Exec(
      "INSERT INTO log.receivecardlog (userid,data_value,created_at,create_date,`before`,`after`) "
      "VALUES (?,?,?,?,?,?)",
      {req.UserId, tot, now.Format("%Y-%m-%d %H:%M:%S"), month, cardnum, cardnum + tot});
  if (!res.ok()) {
    log::Error("receivecardlog err :" + res.error().text() + " ");
    return res.error();
  }
  return Error();
}

// The limit test, then the row. `limit` is read once by the caller.
Error receiveCard(const ReceiveCardReq& req, int64_t cardnum, int64_t tot, db::Tx& tx,
                  int64_t limit, const std::string& month) {
  if (tot < limit) return limitError(req.UserId, tot, limit);
  return insertRow(req, cardnum, tot, tx, month);
}

// MySQL's error numbers of a transaction that lost a lock conflict: the
// server rolled the whole transaction back (deadlock) or the statement
// (lock wait time-out).
bool isDeadlock(const Error& err) { return err.text().rfind("Error 1213 ", 0) == 0; }

std::atomic<int> lockWaitSeconds{20};

// The user's row of `month`, read with a locking read: a run that already
// gave the user's gift has its row there, committed or (while its OpDataX is
// under way) uncommitted; the read then waits for that run's commit or
// rollback. With no row, the gap is locked until this step ends, so a second
// run cannot write one meanwhile (it deadlocks on its insert, or waits).
Result<bool> hasGift(db::Tx& tx, int64_t userID, const std::string& month) {
  // Below the connection's read limit (30 s), so a long wait ends as the
  // server's lock wait time-out and not as a dropped connection.
  auto set =
      tx.Exec("SET SESSION innodb_lock_wait_timeout = " + std::to_string(lockWaitSeconds.load()));
  if (!set.ok()) return set.error();
  auto rows =
      tx.Query("SELECT id FROM log.receivecardlog WHERE userid = ? AND create_date = ? FOR UPDATE",
               {userID, month});
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

void rollback(db::Tx& tx) {
  if (Error err = tx.Rollback()) log::Error("commGive rollback:", err);
}

// One attempt of the step; `deadlocked` is set when the server chose this
// transaction as a deadlock's victim, before anything was sent.
GiftOutcome giveOnce(int64_t userID, int64_t tot, const std::string& month, bool& deadlocked) {
  auto engine = db::Engine("log");
  if (!engine.ok()) {
    log::Error("commGive", userID, engine.error().text());
    return GiftOutcome::kFailed;
  }
  auto tx = (*engine)->Begin();
  if (!tx.ok()) {
    log::Error("receivecardlog err :" + tx.error().text() + " ");
    log::Error("commGive", "我报错了，快查日志");
    return GiftOutcome::kFailed;
  }
  if (!gsdk::DefaultInstance()) {
    log::Error("commGive", userID, " no VADI service configured: no gift made");
    rollback(*tx);
    return GiftOutcome::kFailed;
  }

  auto given = hasGift(*tx, userID, month);
  if (!given.ok()) {
    deadlocked = isDeadlock(given.error());
    if (!deadlocked) log::Error("commGive", userID, " gift row lookup: " + given.error().text());
    rollback(*tx);
    return GiftOutcome::kFailed;
  }
  if (*given) {
    log::Info("commGive", userID, " already has the gift of " + month + ": skipped");
    rollback(*tx);
    return GiftOutcome::kAlreadyGiven;
  }
  auto vadi = gsdk::Client();

  int64_t before = 0;
  try {
    std::map<int64_t, int64_t> props = vadi->GetProp(hprose::Value(userID), {kCard});
    if (auto it = props.find(kCard); it != props.end()) before = it->second;
  } catch (const std::exception& e) {
    log::Error("commGiveGetProp", userID, e.what());
    rollback(*tx);
    return GiftOutcome::kFailed;
  }

  ReceiveCardReq req;
  req.UserId = userID;
  req.Num = tot;
  const int64_t limit = configs::GetLimitGiveCard();
  if (Error err = receiveCard(req, before, tot, *tx, limit, month)) {
    deadlocked = isDeadlock(err);
    if (!deadlocked) log::Error("commGive", "我报错了，快查日志");
    rollback(*tx);
    return tot < limit ? GiftOutcome::kBelowLimit : GiftOutcome::kFailed;
  }

  if (stopping.load()) {
    log::Info("commGive", userID, " not given: the service is stopping");
    rollback(*tx);
    return GiftOutcome::kStopped;
  }

  bool ok = false;
  try {
    ok = vadi->OpDataX("receivecard", hprose::Value(userID), {{kCard, tot}},
                       std::vector<std::string>{});
  } catch (const std::exception& e) {
    log::Error("commGiveOpDataX", userID,
               " unconfirmed: " + std::string(e.what()) + " cards: " + std::to_string(tot));
    rollback(*tx);
    return GiftOutcome::kUnconfirmed;
  }
  if (!ok) {
    log::Error("commGiveOpDataX", userID, false);
    rollback(*tx);
    return GiftOutcome::kDeclined;
  }

  std::printf("receivecard %" PRId64 " map[%" PRId64 ":%" PRId64 "]\n", userID, kCard, tot);
  std::fflush(stdout);
  if (Error commitErr = tx->Commit()) {
    log::Error("commGive commit failed, the gift stands without its row:", commitErr,
               "userid:", userID, "data_value:", tot, "before:", before, "after:", before + tot);
    return GiftOutcome::kNotLogged;
  }
  return GiftOutcome::kGiven;
}

// The step of both brands: see card_gift.h. A deadlock's victim was rolled
// back by the server before its OpDataX; the step is made once more, when
// the locking read finds the other run's row (or waits for its outcome).
GiftOutcome give(int64_t userID, int64_t tot, const std::string& month) {
  bool deadlocked = false;
  GiftOutcome outcome = giveOnce(userID, tot, month, deadlocked);
  if (!deadlocked) return outcome;
  log::Info("commGive", userID, " lock conflict with another run: one more try");
  deadlocked = false;
  outcome = giveOnce(userID, tot, month, deadlocked);
  if (deadlocked) log::Error("commGive", userID, " lock conflict again: no gift made");
  return outcome;
}

// Runs the step on its own thread, where nothing else would catch: an
// unexpected exception that escapes it is logged, and the job goes on.
GiftOutcome containedGive(int64_t userID, int64_t tot, const std::string& month) {
  try {
    return give(userID, tot, month);
  } catch (const std::exception& e) {
    log::Error("commGive", userID, e.what());
  } catch (...) {
    log::Error("commGive", userID, "unknown failure");
  }
  return GiftOutcome::kFailed;
}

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
  }
  return "failed";
}

// The step, counted by its outcome (crontab_gifts_total).
GiftOutcome guardedGive(int64_t userID, int64_t tot, const std::string& month) {
  const GiftOutcome o = containedGive(userID, tot, month);
  metrics::GiftStep(metricName(o));
  return o;
}

using Query = Result<std::vector<models::PayCount>> (*)(const ctime::Time& at);
using Cards = int64_t (*)(int64_t yot);

int64_t sameAsPaid(int64_t yot) { return yot; }

// A user not served for another reason than the limit or an earlier gift.
bool failed(GiftOutcome o) {
  return o != GiftOutcome::kGiven && o != GiftOutcome::kBelowLimit &&
         o != GiftOutcome::kAlreadyGiven;
}

// "given 3, below limit 0, ...": the steps' outcomes of a run.
std::string countsText(std::map<GiftOutcome, int>& counts) {
  auto n = [&](GiftOutcome o) { return std::to_string(counts[o]); };
  return "given " + n(GiftOutcome::kGiven) + ", below limit " + n(GiftOutcome::kBelowLimit) +
         ", declined " + n(GiftOutcome::kDeclined) + ", failed " + n(GiftOutcome::kFailed) +
         ", unconfirmed " + n(GiftOutcome::kUnconfirmed) + ", not logged " +
         n(GiftOutcome::kNotLogged) + ", already given " + n(GiftOutcome::kAlreadyGiven);
}

Error runGifts(const char* startLine, Query query, Cards cards, const ctime::Time& at) {
  ActiveJob job;
  log::Info(startLine);
  if (stopping.load()) return ErrGiftsStopped;
  auto rows = query(at);
  if (!rows.ok()) {
    log::Error("AtuoReceiveCard", rows.error());
    return rows.error();
  }
  // The gift rows' create_date: the month of the firing.
  const std::string month = at.Format("%Y%m");
  std::map<GiftOutcome, int> counts;
  size_t done = 0;
  int notServed = 0;
  bool stopped = false;
  for (const models::PayCount& row : *rows) {
    if (stopping.load()) {
      log::Info("gift job stopping: " + std::to_string(rows->size() - done) +
                " users left for this month");
      stopped = true;
      break;
    }
    GiftOutcome outcome = GiftOutcome::kFailed;
    ws.Add(1);
    std::thread task;
    try {
      task = std::thread([&] {
        outcome = guardedGive(row.Userid, cards(row.Yot), month);
        ws.Done();
      });
    } catch (...) {
      ws.Done();
      throw;
    }
    ws.Wait();
    task.join();
    ++counts[outcome];
    ++done;
    if (failed(outcome)) ++notServed;
  }
  const std::string tally = countsText(counts);
  if (!rows->empty()) log::Info("gift job done: " + tally);
  if (stopped || counts[GiftOutcome::kStopped] > 0) return ErrGiftsStopped;
  if (notServed > 0) {
    return Error(std::to_string(notServed) + " of " + std::to_string(rows->size()) +
                 " users not served (" + tally + ")");
  }
  return Error();
}

}  // namespace

Error ReceiveCardReq::ReceiveCard(int64_t cardnum, int64_t tot, db::Tx& tx) const {
  return receiveCard(*this, cardnum, tot, tx, configs::GetLimitGiveCard(),
                     ctime::Now().Format("%Y%m"));
}

void SetGiftLockWait(std::chrono::seconds wait) {
  lockWaitSeconds.store(static_cast<int>(wait.count()));
}

GiftOutcome commGive(int64_t userID, int64_t tot) {
  return guardedGive(userID, tot, ctime::Now().Format("%Y%m"));
}
GiftOutcome commNaloGive(int64_t userID, int64_t tot) {
  return guardedGive(userID, tot, ctime::Now().Format("%Y%m"));
}

int64_t NaloCards(int64_t yot) {
  if (yot >= 4200) return 8400;
  if (yot >= 2100) return 4200;
  return 0;
}

const Error ErrGiftsStopped = Error::Sentinel("the service stopped the gift job");

Error AtuoReceiveCard(const ctime::Time& at) {
  return runGifts("开始跑赠卡啦", models::AutoGetPayUser, sameAsPaid, at);
}

Error AtuoNaloReceiveCard(const ctime::Time& at) {
  return runGifts("nalo开始跑赠卡啦", models::AutoGetNaloPayUser, NaloCards, at);
}

void StopGifts(bool stop) { stopping.store(stop); }

bool WaitGiftsIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(activeMu);
  return activeCv.wait_until(lock, deadline, [] { return active == 0; });
}

}  // namespace crontab::api
