/*
 * Runs the wish reset through WithRetries when the configuration switches it on; the firing time
 * is not used, and a stop during a pause is logged like a failure.
 */
#include "api/jobs.h"
#include "api/retry.h"
#include "internal/models/wish.h"
#include "pkg/log/log.h"

namespace crontab::api {

Error UserWish(const Context& ctx, const ctime::Time&) {
  if (!ctx.conf->WishConfig) return Error();
  Error err = WithRetries(ctx, "ClearUserWishData",
                          [&] { return models::ClearUserWishData(*ctx.databases); });
  if (err) log::Error("UserWish: the wish data was not reset:", err);
  return err;
}

}  // namespace crontab::api
