// How long the service waits, after SIGTERM or SIGINT, for a card gift in
// progress: the grace period.
//
// A gift that the VADI service has confirmed must be committed to its log
// row before the process ends, so the stop waits for the gift jobs (see
// api/card_gift.h) up to the grace period, then exits whatever runs. Set it
// with the environment variable CRONTAB_STOP_GRACE_SECONDS (whole seconds,
// 0 to 86400); the default, 60 s, outlasts one VADI call's 30 s time-out.
// A supervisor's own stop time-out (systemd's TimeoutStopSec) should be
// longer still.
#pragma once

#include <chrono>
#include <string>

namespace crontab::cmd {

inline constexpr std::chrono::seconds kDefaultStopGrace{60};

// The grace period from the variable's text; null (unset) gives the
// default. A text that is not a whole number of seconds in range gives the
// default and a description of the problem in *problem.
std::chrono::seconds StopGrace(const char* text, std::string* problem);

}  // namespace crontab::cmd
