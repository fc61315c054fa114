// The report mail as the jobs send it: tools::SendMail with the SMTP server
// taken from the current configuration's mail settings (configs::GetMail),
// read at every call, so that a configuration change applies to the next
// mail.
//
// Thread-safety: both functions may be called from any thread.
//
// Example:
//   if (auto err = api::SendMailV2({"ops@example.com"}, subject, subject,
//                                  "20240125-fishranking.csv", csv); err) {
//     log::Error(err);
//   }
#pragma once

#include <string>
#include <vector>

#include "configs/entity.h"
#include "tools/mail.h"
#include "utils/error.h"

namespace crontab::api {

// The server of the mail settings: implicit TLS on port 465, STARTTLS
// otherwise; CAFile from $CRONTAB_MAIL_CA_FILE (empty when unset).
tools::SmtpServer ServerFromConfig(const configs::EntityMail& mail);

// Sends one mail with the current configuration's mail settings. Returns an
// empty error on success; a failure is also logged at info level.
Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody);

}  // namespace crontab::api
