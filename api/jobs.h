// The job bodies: the entry points that the schedule table
// (cmd/crontab/schedule.h) runs. Each runs to completion on the calling
// thread, handles and logs its own failures, and returns nothing: a failed run
// waits for its next scheduled time.
#pragma once

namespace crontab::api {

// Payment ranking report of the fishing game: the month so far (daily run,
// from the 20th on) or the previous month (monthly run), mailed as CSV.
void FishRank(bool monthly);

// Monthly card gift of the "brivel" brand.
void AtuoReceiveCard();

// Monthly card gift of the "zuno" brand.
void AtuoNaloReceiveCard();

// Daily reset of the users' wish data, when switched on.
void UserWish();

}  // namespace crontab::api
