// The job context: everything one run of a job uses, handed to it by whoever
// runs it. A job is a function of (context, firing); it reaches for no
// process global.
//
// The service (cmd/crontab) builds one context per run from its own wiring:
// the configuration record current when the run starts, the process's
// database registry, Redis client, VADI instance, the SMTP mailer, the clock
// in place and the run's stop token. A test builds one by hand: its own
// registry against the test database, a record of its own, a manual clock,
// a stop source it controls.
//
// The record is a snapshot: a live reload during the run does not change
// what the run reads (a run's thresholds and mail settings are those of its
// start). Databases, Redis and the VADI instance are shared objects that are
// safe to use from several threads.
//
// Stopping: a job looks at `stop` between its units of work (the card gift
// before each user and before it sends a gift) and returns an error of code
// kCanceled when it stopped before its end; Pause waits on the context's
// clock and ends early on a stop.
//
// Example:
//   api::Context ctx;
//   ctx.conf = std::make_shared<const configs::EntityServer>(conf);
//   ctx.databases = &registry;
//   ctx.clock = std::make_shared<clock::ManualClock>(start);
//   ctx.mailer = tools::SmtpMailer();
//   Error err = api::FishRank(ctx, true, ctx.Now());
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "configs/entity.h"
#include "pkg/clock/clock.h"
#include "pkg/ctime/ctime.h"
#include "tools/mail.h"

namespace crontab::db {
class Registry;
}
namespace crontab::redis {
class Client;
}
namespace crontab::gsdk {
class Instance;
}

namespace crontab::api {

// How the card gift treats gift intents whose outcome is unknown
// (card_gift.h).
struct GiftSettings {
  // Pending intents whose holder is gone are settled from the user's card
  // count; off, they all wait for the operator (CRONTAB_GIFT_SETTLEMENT=off).
  bool autoSettle = true;
  // How old a pending intent must be before it is settled: a request that
  // its holder sent just before it died may still be on its way to the
  // service. Default 120 s; CRONTAB_GIFT_SETTLE_AGE_SECONDS (0 to 86400).
  std::chrono::seconds settleAge{120};
};

// The settings of the environment (above); a bad value is logged and the
// default applies.
GiftSettings GiftSettingsFromEnv();

struct Context {
  // The configuration of this run. Never null in a run (the empty record
  // when the service has none).
  std::shared_ptr<const configs::EntityServer> conf;
  // The named databases ("log", "h5sdk"). Never null in a run.
  db::Registry* databases = nullptr;
  // Null when none is configured.
  std::shared_ptr<redis::Client> redis;
  // The VADI client; null when none is configured (no gift can be made).
  std::shared_ptr<gsdk::Instance> vadi;
  // Sends the report and alert mails.
  std::shared_ptr<tools::Mailer> mailer;
  // The time of the run: "now" of a gift row's created_at, the daily
  // report's upper bound, and every pause.
  std::shared_ptr<clock::Clock> clock;
  // Requested when the service stops.
  std::stop_token stop;
  GiftSettings gifts;

  // The clock's time as a calendar value in the local zone.
  ctime::Time Now() const { return ctime::Time::FromSys(clock->Now()); }
  // A pause of `d` on the context's clock; false when the stop ended it.
  bool Pause(std::chrono::nanoseconds d) const { return clock::Pause(*clock, d, stop); }
  bool Stopping() const { return stop.stop_requested(); }
};

// The process's default wiring: the current configuration record
// (configs::Snapshot), the database registry of the process
// (db::DefaultRegistry), its Redis client (redis::RDB), its VADI instance
// (gsdk::DefaultInstance), the SMTP mailer, the clock in place and `stop`.
// What the service hands every run (cmd/crontab), and what the jobs' forms
// without a context use.
Context DefaultContext(std::stop_token stop = {});

}  // namespace crontab::api
