#include "api/mail.h"

#include <cstdlib>

#include "configs/configs.h"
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

Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody) {
  tools::Mail mail{mailTo, subject, body, AttachmentTitle, AttachmentBody};
  Error err = tools::SendMail(ServerFromConfig(configs::GetMail()), mail);
  metrics::ReportMail(!err);
  return err;
}

}  // namespace crontab::api
