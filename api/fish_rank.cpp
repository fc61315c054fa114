#include "api/fish_rank.h"

#include <cstddef>
#include <string>

#include "api/jobs.h"
#include "api/mail.h"
#include "api/retry.h"
#include "pkg/ctime/ctime.h"
#include "pkg/log/log.h"
#include "utils/conv.h"

namespace crontab::api {

std::string RankingCSV(const std::vector<models::FishR>& rows, int64_t threshold) {
  std::string csv = "用户ID,充值金额\r\n";
  csv.reserve(csv.size() + rows.size() * 24);
  // Rows are written into a block on the stack and appended a block at a
  // time: a large report is mostly number formatting.
  constexpr size_t kRowRoom = 2 * utils::kWriteIntRoom + 3;  // two numbers, ',' and CRLF
  char block[16384];
  char* end = block;
  for (const auto& r : rows) {
    if (r.TotFee <= threshold) continue;
    if (block + sizeof block - end < static_cast<ptrdiff_t>(kRowRoom)) {
      csv.append(block, end);
      end = block;
    }
    end = utils::WriteInt(end, r.UserID);
    *end++ = ',';
    end = utils::WriteInt(end, r.TotFee);
    *end++ = '\r';
    *end++ = '\n';
  }
  csv.append(block, end);
  return csv;
}

namespace {

// The ranking, tried again while the database is away for a while; none
// when it never answers.
Result<std::vector<models::FishR>> rankingWithRetries(
    const Context& ctx, const char* what,
    Result<std::vector<models::FishR>> (*query)(db::Registry&, const ctime::Time&),
    const ctime::Time& at) {
  std::vector<models::FishR> rows;
  Error err = WithRetries(ctx, what, [&] {
    auto got = query(*ctx.databases, at);
    if (!got.ok()) return got.error();
    rows = std::move(got).value();
    return Error();
  });
  if (err) return err;
  return rows;
}

}  // namespace

Error FishRank(const Context& ctx, bool monthly, const ctime::Time& at) {
  const std::string runDate = at.Format("%Y%m%d");
  std::string subject;
  int64_t threshold = 0;
  if (monthly) {
    log::Info("我要执行月排行，就一次哦！！");
    subject = ctime::PreviousMonth(at).Format("%Y%m") + "月捕鱼排行统计";
    threshold = ctx.conf->FishYesSendMoney;
  } else {
    if (utils::Atoi(runDate.substr(runDate.size() - 2)) < 20) return Error();
    log::Info("我要执行日排行，每天一次哦！！");
    subject = runDate + "日8点之前捕鱼当月排行统计";
    threshold = ctx.conf->FishSendMoney;
  }
  auto rows = monthly ? rankingWithRetries(ctx, "FishTRanking", models::FishTRanking, at)
                      : rankingWithRetries(ctx, "FishRanking", models::FishRanking, at);
  // A report of nobody would claim that nobody paid: without the ranking
  // nothing is sent.
  if (!rows.ok()) {
    log::Error("FishRank: no report sent, the ranking query failed:", rows.error());
    return rows.error();
  }
  std::string csv = RankingCSV(*rows, threshold);
  Error err = SendMailV2(ctx, ctx.conf->FishRankMailTo, subject, subject,
                         runDate + "-fishranking.csv", csv);
  if (err) log::Error(err);
  return err;
}

}  // namespace crontab::api
