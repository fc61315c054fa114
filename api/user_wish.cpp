#include "api/jobs.h"
#include "configs/configs.h"
#include "internal/models/wish.h"

namespace crontab::api {

void UserWish() {
  if (configs::GetWishConfig()) models::ClearUserWishData();
}

}  // namespace crontab::api
