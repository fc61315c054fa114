#include "tools/mail.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>

#include "configs/configs.h"
#include "pkg/log/log.h"
#include "tools/mail_transfer.h"

namespace crontab::tools {
namespace {

// Mechanisms in the order of preference described in mail.h; libcurl picks
// the first of these the server offers.
constexpr char kAuthMechanisms[] = "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN";

CURLcode AddTrustedCA(CURL*, void* ssl_ctx, void* ca_file) {
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx),
                                    static_cast<const char*>(ca_file), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

Result<CurlUrl> ServerUrl(const SmtpServer& server) {
  CurlUrl url(curl_url());
  if (!url) return Error("smtp: cannot set up the server address");
  if (server.Port <= 0 || server.Port > 65535) {
    return Error("smtp: invalid port " + std::to_string(server.Port));
  }
  const std::string port = std::to_string(server.Port);
  // The path names the EHLO domain.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, server.ImplicitTLS ? "smtps" : "smtp", 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, server.Host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/localhost", 0) != CURLUE_OK) {
    return Error("smtp: invalid host \"" + server.Host + "\"");
  }
  return url;
}

// One connection and envelope.
Error Attempt(const SmtpServer& server, const Mail& mail, bool& dropped_at_mail_from) {
  dropped_at_mail_from = false;
  auto url = ServerUrl(server);  // outlives the handle that uses it
  if (!url.ok()) return url.error();
  auto transfer = MailTransfer::Make(server.User, mail);
  if (!transfer.ok()) return transfer.error();
  if (!server.CAFile.empty() && !std::ifstream(server.CAFile).good()) {
    return Error("smtp: cannot read CA file " + server.CAFile);
  }
  CURL* h = (*transfer)->easy();
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(server.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(server.TransferTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (!server.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddTrustedCA);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, server.CAFile.c_str());
  }
  if (!server.ImplicitTLS) {
    // Credentials never cross an unencrypted connection: with a user the
    // upgrade is required, without one it is taken when offered.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     server.User.empty() ? static_cast<long>(CURLUSESSL_TRY)
                                         : static_cast<long>(CURLUSESSL_ALL));
  }
  if (!server.User.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, server.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, server.Pass.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, kAuthMechanisms);
  }
  Error err = (*transfer)->Perform();
  dropped_at_mail_from = err && (*transfer)->DroppedAtMailFrom();
  return err;
}

}  // namespace

SmtpServer ServerFromConfig(const configs::EntityMail& mail) {
  SmtpServer server;
  server.User = mail.User;
  server.Pass = mail.Pass;
  server.Host = mail.Host;
  server.Port = mail.Port;
  server.ImplicitTLS = mail.Port == 465;
  if (const char* ca = std::getenv("CRONTAB_MAIL_CA_FILE")) server.CAFile = ca;
  return server;
}

Error SendMail(const SmtpServer& server, const Mail& mail) {
  bool dropped = false;
  Error err = Attempt(server, mail, dropped);
  if (err && dropped) err = Attempt(server, mail, dropped);
  if (err) log::Info(err);
  return err;
}

Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody) {
  Mail mail{mailTo, subject, body, AttachmentTitle, AttachmentBody};
  return SendMail(ServerFromConfig(configs::GetMail()), mail);
}

}  // namespace crontab::tools
