#include "api/fish_rank.h"

#include <string>

#include "api/jobs.h"
#include "configs/configs.h"
#include "pkg/ctime/ctime.h"
#include "pkg/log/log.h"
#include "tools/mail.h"
#include "utils/conv.h"

namespace crontab::api {

std::string RankingCSV(const std::vector<models::FishR>& rows, int64_t threshold) {
  std::string csv = "用户ID,充值金额\r\n";
  csv.reserve(csv.size() + rows.size() * 24);
  for (const auto& r : rows) {
    if (r.TotFee <= threshold) continue;
    csv += utils::Itoa(r.UserID);
    csv += ',';
    csv += utils::Itoa(r.TotFee);
    csv += "\r\n";
  }
  return csv;
}

void FishRank(bool monthly) {
  const std::string runDate = ctime::Now().Format("%Y%m%d");
  std::vector<models::FishR> rows;
  std::string subject;
  int64_t threshold = 0;
  if (monthly) {
    log::Info("我要执行月排行，就一次哦！！");
    rows = models::FishTRanking().first;  // a failed query was logged; report what came back
    subject = ctime::PreviousMonth().Format("%Y%m") + "月捕鱼排行统计";
    threshold = configs::GetFishYesSendMoney();
  } else {
    if (utils::Atoi(runDate.substr(runDate.size() - 2)) < 20) return;
    log::Info("我要执行日排行，每天一次哦！！");
    subject = runDate + "日8点之前捕鱼当月排行统计";
    rows = models::FishRanking().first;
    threshold = configs::GetFishSendMoney();
  }
  std::string csv = RankingCSV(rows, threshold);
  Error err = tools::SendMailV2(configs::GetFishRankMailTo(), subject, subject,
                                runDate + "-fishranking.csv", csv);
  if (err) log::Error(err);
}

}  // namespace crontab::api
