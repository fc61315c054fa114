/*
 * Keeps the life of a gift intent in SQL: an insert makes it pending, then it is either settled
 * inside the caller's transaction together with its gift row, or deleted. Both ways out require
 * the state to be pending still, so only one of them can take effect. The reads of whole intents
 * share one column list and one row conversion. The remaining functions create the table, look
 * into receivecardlog and write the SQL an operator can run by hand.
 */
#include "internal/models/gift_intent.h"

#include <fmt/format.h>

namespace crontab::models {
namespace {

// fromRow looks these columns up by name, the aliases since and age included, so a change here
// needs the same change there. The age is computed by the server, from its own clock at both ends.
constexpr char kColumns[] =
    "id, userid, month, cards, count_before, state, holder, "
    "CAST(created_at AS CHAR) AS since, "
    "TIMESTAMPDIFF(SECOND, created_at, NOW(3)) AS age, evidence";

Result<GiftIntent> fromRow(const db::Row& r) {
  GiftIntent in;
  auto id = r.Int("id");
  auto user = r.Int("userid");
  auto month = r.Text("month");
  auto cards = r.Int("cards");
  auto before = r.Int("count_before");
  auto state = r.Text("state");
  auto holder = r.Text("holder");
  auto since = r.Text("since");
  auto age = r.Int("age");
  auto evidence = r.Text("evidence");
  // Every column is checked before the first result is dereferenced; with several bad columns, the
  // first in this list is the one reported.
  for (const Error& e : {id.error(), user.error(), month.error(), cards.error(), before.error(),
                         state.error(), holder.error(), since.error(), age.error(),
                         evidence.error()}) {
    if (e) return Error::Wrap(e, std::string(kGiftIntentTable) + ": ");
  }
  in.Id = *id;
  in.UserId = *user;
  in.Month = *month;
  in.Cards = *cards;
  in.Before = *before;
  in.State = *state;
  in.Holder = *holder;
  in.Since = *since;
  in.AgeSeconds = *age;
  in.Evidence = *evidence;
  return in;
}

// All or nothing: one unreadable row fails the whole list, so a caller never takes a partial list
// for the full one. A failed query passes through as its error.
Result<std::vector<GiftIntent>> intents(const Result<db::Rows>& rows) {
  if (!rows.ok()) return rows.error();
  std::vector<GiftIntent> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    auto in = fromRow(r);
    if (!in.ok()) return in.error();
    out.push_back(std::move(*in));
  }
  return out;
}

}  // namespace

// The unique key is what makes a second insert for the same user and month fail, also after the
// first was settled, since a given row stays. Columns the insert leaves out rely on their defaults
// here: created_at, evidence and the NULL settled_at.
const std::string& GiftIntentDDL() {
  static const std::string ddl = std::string("CREATE TABLE IF NOT EXISTS ") + kGiftIntentTable +
                                 " (\n"
                                 "  id BIGINT NOT NULL AUTO_INCREMENT,\n"
                                 "  userid BIGINT NOT NULL,\n"
                                 "  month CHAR(6) NOT NULL,\n"
                                 "  cards BIGINT NOT NULL,\n"
                                 "  count_before BIGINT NOT NULL,\n"
                                 "  state VARCHAR(16) NOT NULL,\n"
                                 "  holder VARCHAR(255) NOT NULL,\n"
                                 "  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
                                 "  settled_at DATETIME(3) NULL,\n"
                                 "  evidence VARCHAR(1024) NOT NULL DEFAULT '',\n"
                                 "  PRIMARY KEY (id),\n"
                                 "  UNIQUE KEY user_month (userid, month),\n"
                                 "  KEY state_month (state, month)\n"
                                 ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return ddl;
}

Error EnsureGiftIntentTable(db::Database& log) {
  // LIMIT 0 fetches no rows and only proves that the table can be read. Probing first lets a login
  // without the right to create tables pass when the table exists.
  const std::string probe = std::string("SELECT id FROM ") + kGiftIntentTable + " LIMIT 0";
  if (log.Query(probe).ok()) return Error();
  auto created = log.Exec(GiftIntentDDL());
  if (created.ok()) return Error();
  return Error::Wrap(created.error(),
                     std::string("gift intents: table ") + kGiftIntentTable +
                         " is missing and cannot be created (create it with the SQL in "
                         "docs/OPERATIONS.md, \"Gift intents\"): ");
}

// Id, State, Since and Evidence of the argument are ignored: the row starts as pending and the
// server sets its time. The argument is not changed, so the caller needs the returned id to settle
// or drop the intent later.
Result<int64_t> InsertGiftIntent(db::Database& log, const GiftIntent& intent) {
  auto res = log.Exec(std::string("INSERT INTO ") + kGiftIntentTable +
                          " (userid, month, cards, count_before, state, holder) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                      {intent.UserId, intent.Month, intent.Cards, intent.Before,
                       std::string(kIntentPending), intent.Holder});
  if (!res.ok()) return res.error();
  return res->LastInsertId;
}

Result<std::optional<GiftIntent>> FindGiftIntent(db::Database& log, int64_t user,
                                                 const std::string& month) {
  auto found = intents(log.Query(std::string("SELECT ") + kColumns + " FROM " + kGiftIntentTable +
                                     " WHERE userid = ? AND month = ?",
                                 {user, month}));
  if (!found.ok()) return found.error();
  if (found->empty()) return std::optional<GiftIntent>();
  // The unique key on user and month allows one row at most, so the front is the whole answer.
  return std::optional<GiftIntent>(std::move(found->front()));
}

Result<std::vector<GiftIntent>> PendingGiftIntents(db::Database& log, const std::string& month) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM " + kGiftIntentTable +
                    " WHERE state = ?";
  // Arguments follow the order of the placeholders: the state first, then the month if its
  // condition was added.
  db::Args args{std::string(kIntentPending)};
  if (!month.empty()) {
    sql += " AND month = ?";
    args.push_back(month);
  }
  // The id breaks ties between intents created in the same millisecond.
  return intents(log.Query(sql + " ORDER BY created_at, id", std::move(args)));
}

// Testing the state within the DELETE leaves no gap in which another run could settle the intent
// between a check and the removal. An unknown id also gives false.
Result<bool> DropGiftIntent(db::Database& log, int64_t id) {
  auto res = log.Exec(std::string("DELETE FROM ") + kGiftIntentTable + " WHERE id = ? AND state = ?",
                      {id, std::string(kIntentPending)});
  if (!res.ok()) return res.error();
  return res->RowsAffected == 1;
}

Error SettleGiftIntentGiven(db::Tx& tx, const GiftIntent& intent, const ctime::Time& now,
                            const std::string& evidence) {
  auto moved = tx.Exec(std::string("UPDATE ") + kGiftIntentTable +
                           " SET state = ?, settled_at = NOW(3), evidence = ? "
                           "WHERE id = ? AND state = ?",
                       {std::string(kIntentGiven), evidence.substr(0, 1024), intent.Id,
                        std::string(kIntentPending)});
  if (!moved.ok()) return moved.error();
  // The state moves before the gift row is written, so a second settlement of the same intent
  // changes no row and stops here, without a second gift row. The caller must roll back on any
  // error: if the insert below fails, the update has already run in this transaction.
  if (moved->RowsAffected != 1) {
    return Error(ErrorCode::kNotFound, "gift intent " + std::to_string(intent.Id) + " of user " +
                                           std::to_string(intent.UserId) + " is not pending");
  }
  return InsertGiftRow(tx, intent, now);
}

// Reads neither Id nor State, and does not look for an earlier gift row of the month; a caller
// must have settled that beforehand.
Error InsertGiftRow(db::Tx& tx, const GiftIntent& gift, const ctime::Time& now) {
  auto row = tx.Exec(
      "INSERT INTO log.receivecardlog (userid,data_value,created_at,create_date,`before`,`after`) "
      "VALUES (?,?,?,?,?,?)",
      {gift.UserId, gift.Cards, now.Format("%Y-%m-%d %H:%M:%S"), gift.Month, gift.Before,
       gift.Before + gift.Cards});
  if (!row.ok()) return row.error();
  return Error();
}

std::string GiftRowSQL(const GiftIntent& intent, const ctime::Time& now) {
  // The month comes from the database: only six digits go into the text.
  const bool digits = intent.Month.size() == 6 &&
                      intent.Month.find_first_not_of("0123456789") == std::string::npos;
  // Values are formatted into the text here, not bound. A month such as "2024-1" has six
  // characters but fails the digit test and appears as '?'. The states are spelled out and must
  // match kIntentGiven and kIntentPending.
  return fmt::format(
      "INSERT INTO log.receivecardlog (userid,data_value,created_at,create_date,`before`,`after`) "
      "VALUES ({},{},'{}','{}',{},{}); UPDATE {} SET state='given', settled_at=NOW(3), "
      "evidence='added by hand' WHERE id={} AND state='pending';",
      intent.UserId, intent.Cards, now.Format("%Y-%m-%d %H:%M:%S"),
      digits ? intent.Month : std::string("?"), intent.Before, intent.Before + intent.Cards,
      kGiftIntentTable, intent.Id);
}

// A failed query is an error, not false, so it must not be read as "no gift yet".
Result<bool> HasGiftRow(db::Database& log, int64_t user, const std::string& month) {
  auto rows = log.Query(
      "SELECT id FROM log.receivecardlog WHERE userid = ? AND create_date = ? LIMIT 1",
      {user, month});
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

Result<int64_t> CountPendingGiftIntents(db::Database& log) {
  auto rows = log.Query(std::string("SELECT COUNT(*) AS n FROM ") + kGiftIntentTable +
                            " WHERE state = ?",
                        {std::string(kIntentPending)});
  if (!rows.ok()) return rows.error();
  // COUNT without GROUP BY gives one row even for an empty table; this test only guards the index
  // below.
  if (rows->empty()) return int64_t{0};
  return (*rows)[0].Int("n");
}

}  // namespace crontab::models
