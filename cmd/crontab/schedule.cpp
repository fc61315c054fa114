#include "cmd/crontab/schedule.h"

#include <exception>

#include "api/jobs.h"
#include "pkg/log/log.h"

namespace crontab::cmd {

const std::vector<JobRow>& JobTable() {
  static const std::vector<JobRow> table = {
      {"brivel", "0 8 * * *", "FishRank(daily)", "fish err:", [] { api::FishRank(false); }},
      {"brivel", "0 8 1 * *", "FishRank(monthly)", "fish_T err:", [] { api::FishRank(true); }},
      {"brivel", "0 0 1 * *", "AtuoReceiveCard", "card_T err:", [] { api::AtuoReceiveCard(); }},
      {"brivel", "0 0 * * *", "UserWish", "fish_W err:", [] { api::UserWish(); }},
      {"zuno", "50 16 27 * *", "AtuoNaloReceiveCard",
       "card_Y err:", [] { api::AtuoNaloReceiveCard(); }},
  };
  return table;
}

std::string Banner(const std::string& brand) {
  if (brand == "brivel") return "wolaiye";
  if (brand == "zuno") return "niyaogansha";
  return "";
}

void RunGuarded(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::Error(name + " failed:", e.what());
  } catch (...) {
    log::Error(name + " failed:", "unknown exception");
  }
}

int RegisterBrand(cron::Scheduler& scheduler, const std::string& brand,
                  const std::vector<JobRow>& table, std::FILE* out) {
  int added = 0;
  bool bannerDone = false;
  for (const JobRow& row : table) {
    if (row.brand != brand) continue;
    if (!bannerDone) {
      std::fprintf(out, "%s\n", Banner(brand).c_str());
      std::fflush(out);
      bannerDone = true;
    }
    auto id =
        scheduler.AddFunc(row.expr, [name = row.name, run = row.run] { RunGuarded(name, run); });
    if (!id.ok()) {
      log::Error(row.label, id.error());
      continue;
    }
    added++;
  }
  return added;
}

}  // namespace crontab::cmd
