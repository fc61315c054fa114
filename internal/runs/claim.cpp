/*
 * Decides through one Redis key per firing which instance runs it: the first to set the key wins,
 * and a loser reads the value just to log the winner. The value is this process's name, and
 * renewing or giving back compares it in a server script before touching the key, so a claim that
 * lapsed and passed to another instance is left alone. The functions build the key from brand, job
 * and firing, so a caller must pass the same three from taking to release. No state is kept here
 * between calls.
 */
#include "internal/runs/claim.h"

#include <unistd.h>

#include <cstdlib>

#include <charconv>
#include <cstring>

#include "internal/runs/holder.h"
#include "pkg/log/log.h"

namespace crontab::runs {
namespace {

const std::string& holder() { return ProcessHolder(); }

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

std::chrono::seconds ClaimLease() {
  const char* v = std::getenv("CRONTAB_CLAIM_LEASE_SECONDS");
  if (v == nullptr) return kDefaultClaimLease;
  long long n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // Parsing must end at the terminating null: "90" gives 90 seconds, while "90s", "2" and an empty
  // value give the default.
  if (ec != std::errc() || *end != '\0' || n < 3 || n > 3600) {
    log::Error("CRONTAB_CLAIM_LEASE_SECONDS: not a number of seconds from 3 to 3600; using",
               kDefaultClaimLease.count());
    return kDefaultClaimLease;
  }
  return std::chrono::seconds(n);
}

Claim TakeClaim(const std::shared_ptr<redis::Client>& redis, bool enabled,
                const std::string& brand, const std::string& job, TimePoint firing,
                std::chrono::seconds lease) {
  const std::string what = job + " firing " + Stamp(firing);
  if (!enabled) return Claim::kUnclaimed;
  if (!redis) {
    log::Warn(what + ": no Redis configured, runs here without a claim");
    return Claim::kUnclaimed;
  }
  const std::string key = ClaimKey(brand, job, firing);
  auto set = redis->SetNX(key, holder(), lease);
  if (!set.ok()) {
    log::Warn(what + ": Redis cannot be reached, runs here without a claim:", set.error());
    return Claim::kUnclaimed;
  }
  if (*set) return Claim::kOurs;
  // The key can expire between SetNX and this Get. The firing still counts as claimed elsewhere,
  // and the log then names no holder.
  auto by = redis->Get(key);
  // What the key holds is only shown, and only so much of it.
  const std::string who =
      by.ok() && by->has_value() ? (*by)->substr(0, 128) : std::string("another instance");
  log::Info(what + " runs elsewhere: claimed by " + who);
  return Claim::kElsewhere;
}

Result<bool> RenewClaim(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                        const std::string& job, TimePoint firing, std::chrono::seconds lease) {
  if (!redis) return false;
  static constexpr char kScript[] =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then "
      "return redis.call('EXPIRE', KEYS[1], tonumber(ARGV[2])) end return 0";
  // Comparing and extending in one script leaves no gap in which the key could lapse and pass to
  // another instance, whose lease a separate EXPIRE would then lengthen.
  auto renewed = redis->Eval(kScript, ClaimKey(brand, job, firing),
                             {holder(), std::to_string(lease.count())});
  if (!renewed.ok()) return renewed.error();
  return *renewed == 1;
}

Result<bool> ClaimHeld(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                       const std::string& job, TimePoint firing) {
  if (!redis) return false;
  auto got = redis->Get(ClaimKey(brand, job, firing));
  if (!got.ok()) return got.error();
  return got->has_value();
}

void ReleaseClaim(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                  const std::string& job, TimePoint firing) {
  if (!redis) return;
  static constexpr char kScript[] =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
      "return 0";
  // A reply of 0 means that the key lapsed or names another process; nothing is deleted or logged
  // then.
  auto gone = redis->Eval(kScript, ClaimKey(brand, job, firing), holder());
  const std::string what = job + " firing " + Stamp(firing);
  if (!gone.ok()) {
    log::Warn(what + ": the claim could not be given back:", gone.error());
  } else if (*gone == 1) {
    log::Info(what + ": claim given back, the firing is left for a later run");
  }
}

}  // namespace crontab::runs
