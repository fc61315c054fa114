// The command line. Without arguments the service runs as it always did;
// otherwise one of:
//
//   crontab run JOB [--at "YYYY-MM-DD HH:MM"] [--force]
//                        runs one job once for one firing (default: its
//                        latest) and exits 0 only when the job succeeded
//   crontab jobs         lists the brand's jobs with their next firings
//   crontab gifts pending [--month YYYYMM]
//                        lists the card gifts whose outcome is not known
//   crontab gifts settle USER --month YYYYMM --given|--not-given
//                        settles one of them by hand
//   crontab check [FILE|-]
//                        reads a configuration document (FILE, "-" for
//                        standard input, or without either the one the
//                        service would load now) and tries what it names:
//                        exit 0 all passed, 1 one failed, 2 it does not
//                        decode (check.h)
//   crontab --help | -h
//   crontab --version
//
// A command line that is none of these is a usage error: its text goes to
// standard error and the process exits with status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runs/firing.h"
#include "utils/error.h"

namespace crontab::cmd {

inline constexpr char kVersion[] = "crontab 1.1.0";

struct Command {
  enum Kind { kServe, kRun, kJobs, kGiftsPending, kGiftsSettle, kCheck, kHelp, kVersion };
  Kind kind = kServe;
  std::string job;                    // kRun
  std::optional<runs::TimePoint> at;  // kRun with --at: the firing, local time
  bool force = false;                 // kRun with --force: no claim is taken
  std::string month;                  // kGifts*: --month YYYYMM (empty: every month)
  int64_t user = 0;                   // kGiftsSettle
  bool given = false;                 // kGiftsSettle: --given (else --not-given)
  // kCheck: FILE, "-" for standard input; none: the configuration the
  // service would load now.
  std::optional<std::string> document;
};

// The command of `args` (without the program name). Job names are checked
// against the brand's table later; the form of --at here.
Result<Command> ParseArgs(const std::vector<std::string>& args);

// "YYYY-MM-DD HH:MM" as a local time.
Result<runs::TimePoint> ParseAt(std::string_view text);

// The text of --help.
std::string Usage();

}  // namespace crontab::cmd
