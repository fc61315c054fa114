// The report mail as the jobs send it: the run's mailer (tools::Mailer) with
// the SMTP server of the run's configuration (its mail section), dated by
// the run's clock.
//
// Thread-safety: every function may be called from any thread.
//
// Example:
//   if (auto err = api::SendMailV2(ctx, {"ops@example.com"}, subject, subject,
//                                  "20240125-fishranking.csv", csv); err) {
//     log::Error(err);
//   }
#pragma once

#include <string>
#include <vector>

#include "api/context.h"
#include "configs/entity.h"
#include "tools/mail.h"
#include "utils/error.h"

namespace crontab::api {

// The server of the mail settings: implicit TLS on port 465, STARTTLS
// otherwise; CAFile from $CRONTAB_MAIL_CA_FILE (empty when unset).
tools::SmtpServer ServerFromConfig(const configs::EntityMail& mail);

// Sends one mail with the run's mail settings and mailer, and counts it
// (crontab_report_mails_total). Returns an empty error on success; a
// failure is also logged at info level by the SMTP mailer.
Error SendMailV2(const Context& ctx, const std::vector<std::string>& mailTo,
                 const std::string& subject, const std::string& body,
                 const std::string& AttachmentTitle, const std::string& AttachmentBody);

// The same with the process's default wiring (DefaultContext).
Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody);

}  // namespace crontab::api
