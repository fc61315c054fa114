// The failure alerts: one short mail about a job run that failed, or about a
// configuration the service refused, to the addresses of the configuration's
// `alert_mail_to`.
//
// internal/runs tells the service of a failed run at most once per job and
// firing (runs::FirstFailure); the service hands it to SendAlert. The mail
// says which job, which firing, on which host and brand, and what failed:
// the run's error, which carries the counts where the job has them (the
// card gift's "N users not served (given ..., failed ..., unconfirmed ...)").
// It goes out with the report mail's settings (api/mail.h). Without
// addresses nothing is sent. A mail that cannot be sent is logged at error
// level and not tried again.
//
// The error text is the service's own (a database or mail error, a count);
// it is HTML-escaped in the body and cut to a few kilobytes.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "api/context.h"
#include "pkg/ctime/ctime.h"
#include "tools/mail.h"
#include "utils/error.h"

namespace crontab::api {

// The alert mail to `to` about `job` of `brand` failing at `firing` with
// `err`, sent from `host`.
tools::Mail AlertMail(const std::vector<std::string>& to, const std::string& brand,
                      const std::string& job, const ctime::Time& firing, const Error& err,
                      const std::string& host);

// Sends the alert to the context's alert_mail_to (nothing when it is empty)
// with its mail settings and mailer, and logs the outcome. Returns the
// send's error.
Error SendAlert(const Context& ctx, const std::string& brand, const std::string& job,
                const ctime::Time& firing, const Error& err);

// The alert about a configuration the service refused: `what` is the line
// /readyz shows (which release, what failed), `err` the failure itself.
tools::Mail ConfigAlertMail(const std::vector<std::string>& to, const std::string& what,
                            const Error& err, const std::string& host);

// Sends it as SendAlert does, with the context's configuration (the one in
// use, not the refused one).
Error SendConfigAlert(const Context& ctx, const std::string& what, const Error& err);

}  // namespace crontab::api
