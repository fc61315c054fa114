/*
 * Builds the SMTP server record from a run's mail settings, sends one mail through the context's
 * mailer and counts the outcome. The record is built anew for each send, and the form without a
 * context also takes a new DefaultContext each time, so changed settings apply from the next call.
 */
#include "api/mail.h"

#include <chrono>
#include <cstdlib>

#include "pkg/metrics/service.h"

namespace crontab::api {

tools::SmtpServer ServerFromConfig(const configs::EntityMail& mail) {
  tools::SmtpServer server;
  server.User = mail.User;
  server.Pass = mail.Pass;
  server.Host = mail.Host;
  server.Port = mail.Port;
  server.ImplicitTLS = mail.Port == 465;
  if (const char* ca = std::getenv("CRONTAB_MAIL_CA_FILE")) server.CAFile = ca;
  return server;
}

Error SendMailV2(const Context& ctx, const std::vector<std::string>& mailTo,
                 const std::string& subject, const std::string& body,
                 const std::string& AttachmentTitle, const std::string& AttachmentBody) {
  tools::Mail mail{mailTo, subject, body, AttachmentTitle, AttachmentBody};
  Error err = ctx.mailer->Send(ServerFromConfig(ctx.conf->Mail), mail,
                               std::chrono::system_clock::to_time_t(ctx.clock->Now()));
  // An Error tests true when it holds a failure, so !err reports a sent mail. Counting before the
  // return covers both outcomes.
  metrics::ReportMail(!err);
  return err;
}

Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody) {
  return SendMailV2(DefaultContext(), mailTo, subject, body, AttachmentTitle, AttachmentBody);
}

}  // namespace crontab::api
