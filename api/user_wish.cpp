#include "api/jobs.h"
#include "api/retry.h"
#include "configs/configs.h"
#include "internal/models/wish.h"
#include "pkg/log/log.h"

namespace crontab::api {

Error UserWish(const ctime::Time&) {
  if (!configs::GetWishConfig()) return Error();
  Error err = WithRetries("ClearUserWishData", models::ClearUserWishData);
  if (err) log::Error("UserWish: the wish data was not reset:", err);
  return err;
}

}  // namespace crontab::api
