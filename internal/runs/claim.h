// Claims: which of several service instances runs a firing.
//
// Before a firing runs, its instance sets the key
//   crontab:claim:<brand>:<job>:<YYYYMMDDHHMM>
// with SET NX and an expiry of eight days, longer than any catch-up window
// (at most seven days), so a late instance or a catch-up still finds it. The
// key is not deleted when the run ends: it marks the firing as taken. Its
// value names the holder (host name and process id) for the operator. Only a
// run cut short by the stop gives its claim back (ReleaseClaim).
//
// Only the instance that set the key runs the firing; the others log that it
// runs elsewhere. Without a Redis client, or when Redis cannot be reached,
// the instance runs the firing itself and logs a warning: a firing is never
// lost because Redis is away. (The card gift is kept from doubling by its
// own locking read in the database, whoever runs it.) With claims switched
// off (CRONTAB_CLAIMS=off) every instance runs every firing.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "configs/redis.h"
#include "internal/runs/firing.h"

namespace crontab::runs {

inline constexpr std::chrono::hours kClaimTTL{24 * 8};

enum class Claim {
  kOurs,       // this instance set the key: run
  kElsewhere,  // another instance holds it: do not run
  kUnclaimed,  // no Redis, claims off, or Redis unreachable: run here
};

std::string ClaimKey(const std::string& brand, const std::string& job, TimePoint firing);

// The claims setting: false when CRONTAB_CLAIMS is "off" (or "0", "false",
// "no"); true otherwise.
bool ClaimsEnabled();

// Claims the firing with `redis` (null: none configured) and logs the
// outcome when it is not kOurs.
Claim TakeClaim(const std::shared_ptr<configs::RedisClient>& redis, bool enabled,
                const std::string& brand, const std::string& job, TimePoint firing);

// Gives back a claim this process holds (the key is deleted only while it
// still names this process), so that another run may take the firing: for a
// run the service's stop cut short, which the catch-up after the restart
// finishes. Failures are logged.
void ReleaseClaim(const std::shared_ptr<configs::RedisClient>& redis, const std::string& brand,
                  const std::string& job, TimePoint firing);

}  // namespace crontab::runs
