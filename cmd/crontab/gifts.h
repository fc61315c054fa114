// The operator's commands on card gifts whose outcome is not known (pending
// gift intents, api/card_gift.h):
//
//   crontab gifts pending [--month YYYYMM]
//     one line per pending intent: user, month, cards, the count before,
//     since when, and the run that holds it; only the header when there is
//     none. Exit status 0.
//   crontab gifts settle USER --month YYYYMM --given|--not-given
//     --given writes the gift's row in receivecardlog from the intent (the
//     operator checked that the user has the cards); --not-given drops the
//     intent, so that a later run makes the gift. Exit status 0, 1 when the
//     user has no pending intent of the month or the database fails.
//
// Both start the configuration as the service does, without the VADI
// client (which may be what is down). The table goes to standard output;
// everything the start-up logs goes to standard error.
#pragma once

#include <cstdio>

#include "api/context.h"
#include "cmd/crontab/cli.h"

namespace crontab::cmd {

// Runs a kGiftsPending or kGiftsSettle command with `ctx`, writing its
// answer to `out` and its failures to `err`; the exit status.
int GiftsCommand(const Command& command, const api::Context& ctx, std::FILE* out, std::FILE* err);

}  // namespace crontab::cmd
