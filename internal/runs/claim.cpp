#include "internal/runs/claim.h"

#include <unistd.h>

#include <cstdlib>

#include "pkg/log/log.h"
#include "utils/host.h"

namespace crontab::runs {
namespace {

std::string holder() { return utils::HostName() + ":" + std::to_string(::getpid()); }

}  // namespace

std::string ClaimKey(const std::string& brand, const std::string& job, TimePoint firing) {
  return "crontab:claim:" + brand + ":" + job + ":" + Stamp(firing);
}

bool ClaimsEnabled() {
  const char* v = std::getenv("CRONTAB_CLAIMS");
  if (v == nullptr) return true;
  const std::string s(v);
  return !(s == "off" || s == "0" || s == "false" || s == "no");
}

Claim TakeClaim(const std::shared_ptr<configs::RedisClient>& redis, bool enabled,
                const std::string& brand, const std::string& job, TimePoint firing) {
  const std::string what = job + " firing " + Stamp(firing);
  if (!enabled) return Claim::kUnclaimed;
  if (!redis) {
    log::Warn(what + ": no Redis configured, runs here without a claim");
    return Claim::kUnclaimed;
  }
  const std::string key = ClaimKey(brand, job, firing);
  auto set = redis->SetNX(key, holder(), kClaimTTL);
  if (!set.ok()) {
    log::Warn(what + ": Redis cannot be reached, runs here without a claim:", set.error());
    return Claim::kUnclaimed;
  }
  if (*set) return Claim::kOurs;
  auto by = redis->Get(key);
  // What the key holds is only shown, and only so much of it.
  const std::string who =
      by.ok() && by->has_value() ? (*by)->substr(0, 128) : std::string("another instance");
  log::Info(what + " runs elsewhere: claimed by " + who);
  return Claim::kElsewhere;
}

void ReleaseClaim(const std::shared_ptr<configs::RedisClient>& redis, const std::string& brand,
                  const std::string& job, TimePoint firing) {
  if (!redis) return;
  static constexpr char kScript[] =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
      "return 0";
  auto gone = redis->Eval(kScript, ClaimKey(brand, job, firing), holder());
  const std::string what = job + " firing " + Stamp(firing);
  if (!gone.ok()) {
    log::Warn(what + ": the claim could not be given back:", gone.error());
  } else if (*gone == 1) {
    log::Info(what + ": claim given back, the firing is left for a later run");
  }
}

}  // namespace crontab::runs
