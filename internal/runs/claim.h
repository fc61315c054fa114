// Claims: which of several service instances runs a firing.
//
// Before a firing runs, its instance sets the key
//   crontab:claim:<brand>:<job>:<YYYYMMDDHHMM>
// with SET NX as a lease: it expires after ClaimLease() (a minute) unless
// the run that holds it renews it, which the runner does every third of the
// lease while the run lives (RenewClaim). Its value names the holder
// (runs/holder.h: host, pid and the process's start time). A run that ends
// stops renewing; a completed firing is then known from the ledger. A run
// cut short by the stop gives its claim back at once (ReleaseClaim), and so
// does the stop for a run that outlives the grace period.
//
// Only the instance that set the key runs the firing; the others log that it
// runs elsewhere, and the scheduled and catch-up paths keep watching it
// (runner.h): when the lease lapses without the firing in the ledger (its
// holder died), they claim it and run it. Without a Redis client, or when
// Redis cannot be reached, the instance runs the firing itself and logs a
// warning: a firing is never lost because Redis is away. (The card gift is
// kept from doubling by its gift intents in the database, whoever runs it.)
// With claims switched off (CRONTAB_CLAIMS=off) every instance runs every
// firing.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/redis/redis.h"
#include "internal/runs/firing.h"

namespace crontab::runs {

// How long the mark of a reported failure lives (longer than any catch-up
// window, at most seven days).
inline constexpr std::chrono::hours kFailureMarkTTL{24 * 8};

// The default lease of a claim.
inline constexpr std::chrono::seconds kDefaultClaimLease{60};

enum class Claim {
  kOurs,       // this instance set the key: run
  kElsewhere,  // another instance holds it: do not run
  kUnclaimed,  // no Redis, claims off, or Redis unreachable: run here
};

std::string ClaimKey(const std::string& brand, const std::string& job, TimePoint firing);

// The claims setting: false when CRONTAB_CLAIMS is "off" (or "0", "false",
// "no"); true otherwise.
bool ClaimsEnabled();

// The lease: CRONTAB_CLAIM_LEASE_SECONDS (whole seconds, 3 to 3600) or the
// default; a bad setting is logged and the default applies.
std::chrono::seconds ClaimLease();

// Claims the firing with `redis` (null: none configured) for `lease` and
// logs the outcome when it is not kOurs.
Claim TakeClaim(const std::shared_ptr<redis::Client>& redis, bool enabled,
                const std::string& brand, const std::string& job, TimePoint firing,
                std::chrono::seconds lease = kDefaultClaimLease);

// Renews a claim this process holds for another `lease`: true when it still
// named this process and was renewed, false when it did not (it lapsed, and
// maybe another instance took it).
Result<bool> RenewClaim(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                        const std::string& job, TimePoint firing, std::chrono::seconds lease);

// Whether the firing's claim is held (by anyone) now.
Result<bool> ClaimHeld(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                       const std::string& job, TimePoint firing);

// Gives back a claim this process holds (the key is deleted only while it
// still names this process), so that another run may take the firing: for a
// run the service's stop cut short, which the catch-up after the restart
// finishes. Failures are logged.
void ReleaseClaim(const std::shared_ptr<redis::Client>& redis, const std::string& brand,
                  const std::string& job, TimePoint firing);

}  // namespace crontab::runs
