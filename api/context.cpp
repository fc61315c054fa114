/*
 * Gathers the process-wide objects and the gift settings of the environment into one Context,
 * returned by value. DefaultContext reads the environment again at each call, so a changed
 * variable reaches the next context but not one already built.
 */
#include "api/context.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/jobs.h"
#include "configs/configs.h"
#include "gsdkclient/gsdk.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/redis/redis.h"

namespace crontab::api {

Context DefaultContext(std::stop_token stop) {
  Context ctx;
  ctx.conf = configs::Snapshot();
  ctx.databases = &db::DefaultRegistry();
  ctx.redis = redis::RDB();
  ctx.vadi = gsdk::DefaultInstance();
  ctx.mailer = tools::SmtpMailer();
  ctx.clock = clock::Current();
  ctx.stop = std::move(stop);
  ctx.gifts = GiftSettingsFromEnv();
  return ctx;
}

GiftSettings GiftSettingsFromEnv() {
  GiftSettings s;
  if (const char* v = std::getenv("CRONTAB_GIFT_SETTLEMENT")) {
    const std::string t(v);
    // Exactly these four lowercase spellings switch settlement off; another value leaves it on.
    s.autoSettle = !(t == "off" || t == "0" || t == "false" || t == "no");
  }
  if (const char* v = std::getenv("CRONTAB_GIFT_SETTLE_AGE_SECONDS")) {
    long long n = -1;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
    // from_chars stops at the first character it cannot use, so "120s" is refused because end does
    // not point at the terminator. A refused value leaves s at its default.
    if (ec != std::errc() || *end != '\0' || n < 0 || n > 86400) {
      log::Error("CRONTAB_GIFT_SETTLE_AGE_SECONDS: not a number of seconds from 0 to 86400; using",
                 s.settleAge.count());
    } else {
      s.settleAge = std::chrono::seconds(n);
    }
  }
  return s;
}

}  // namespace crontab::api
