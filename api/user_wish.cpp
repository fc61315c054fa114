#include "api/jobs.h"
#include "api/retry.h"
#include "configs/configs.h"
#include "internal/models/wish.h"
#include "pkg/log/log.h"

namespace crontab::api {

void UserWish() {
  if (!configs::GetWishConfig()) return;
  if (Error err = WithRetries("ClearUserWishData", models::ClearUserWishData)) {
    log::Error("UserWish: the wish data was not reset:", err);
  }
}

}  // namespace crontab::api
