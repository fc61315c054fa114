/*
 * Carries out the two gift commands for the operator and returns the exit status: pending prints a
 * table of the open intents, settle closes one of them. The work on the intents is done by the api
 * calls; this code formats their results, sending answers to out and failures to err with status
 * 1.
 */
#include "cmd/crontab/gifts.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdlib>

#include "api/card_gift.h"
#include "utils/host.h"

namespace crontab::cmd {
namespace {

// Who settles by hand, for the log: the login behind sudo, else the login.
std::string operatorName() {
  // Under sudo, USER usually names the target account, so SUDO_USER is asked first; empty counts
  // as unset.
  const char* who = std::getenv("SUDO_USER");
  if (who == nullptr || *who == '\0') who = std::getenv("USER");
  if (who == nullptr || *who == '\0') who = "unknown";
  return std::string(who).substr(0, 64) + "@" + utils::HostName();
}

}  // namespace

int GiftsCommand(const Command& command, const api::Context& ctx, std::FILE* out,
                 std::FILE* err) {
  if (command.kind == Command::kGiftsPending) {
    auto pending = api::PendingIntents(ctx, command.month);
    if (!pending.ok()) {
      std::fprintf(err, "crontab: %s\n", pending.error().text().c_str());
      return 1;
    }
    // Printed before the loop, so an empty list still gives the header. The widths match those of
    // the rows.
    std::fprintf(out, "%-20s %-6s %10s %12s %-23s %s\n", "USER", "MONTH", "CARDS", "BEFORE",
                 "SINCE", "HELD BY");
    for (const auto& in : *pending) {
      std::fprintf(out, "%-20" PRId64 " %-6s %10" PRId64 " %12" PRId64 " %-23s %s\n", in.UserId,
                   in.Month.c_str(), in.Cards, in.Before, in.Since.c_str(), in.Holder.c_str());
    }
    std::fflush(out);
    return 0;
  }
  Error settled = api::SettleByHand(ctx, command.user, command.month, command.given,
                                    operatorName());
  if (settled) {
    std::fprintf(err, "crontab: %s\n", settled.text().c_str());
    return 1;
  }
  std::fprintf(out, "user %" PRId64 ", month %s: settled as %s\n", command.user,
               command.month.c_str(), command.given ? "given" : "not given");
  std::fflush(out);
  return 0;
}

}  // namespace crontab::cmd
