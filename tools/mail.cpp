#include "tools/mail.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <string_view>

#include "pkg/clock/clock.h"
#include "pkg/log/log.h"
#include "utils/curl.h"
#include "utils/host.h"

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

Result<utils::CurlUrl> ServerUrl(const SmtpServer& server) {
  utils::CurlGlobalInit();
  utils::CurlUrl url(curl_url());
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

// The message being uploaded, and what the trace saw of the dialogue.
struct Upload {
  std::string_view message;
  size_t pos = 0;
  std::string last_reply;  // the last reply line received
  // True when the last command sent was MAIL FROM and the connection ended
  // before any reply to it.
  bool mail_from_unanswered = false;
};

size_t ReadMessage(char* buf, size_t size, size_t nitems, void* upload) {
  auto* u = static_cast<Upload*>(upload);
  const size_t n = std::min(size * nitems, u->message.size() - u->pos);
  std::memcpy(buf, u->message.data() + u->pos, n);
  u->pos += n;
  return n;
}

int Trace(CURL*, curl_infotype type, char* data, size_t size, void* upload) {
  auto* u = static_cast<Upload*>(upload);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command's verb is looked at: AUTH lines carry credentials.
    // The QUIT sent while the failed connection is closed changes nothing.
    if (!text.starts_with("QUIT")) u->mail_from_unanswered = text.starts_with("MAIL FROM");
  } else if (type == CURLINFO_HEADER_IN) {
    u->mail_from_unanswered = false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    u->last_reply.assign(text);
  }
  return 0;
}

// The envelope's recipients: each address once, in the order given.
Result<utils::CurlSlist> Recipients(const std::vector<std::string>& to) {
  utils::CurlSlist list;
  std::set<std::string> seen;
  for (const auto& addr : to) {
    if (seen.insert(addr).second && !utils::CurlSlistAppend(list, "<" + addr + ">")) {
      return Error("smtp: cannot set up the recipients");
    }
  }
  return list;
}

// What every connection to `server` has: the address, the time limits, TLS
// with the certificate verified, the upgrade policy and the login. The
// dialogue goes to `trace` (with `data`), never to standard error: AUTH
// lines carry credentials.
void SetConnection(CURL* h, const SmtpServer& server, CURLU* url, char* errbuf,
                   curl_debug_callback trace, void* data) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, trace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, data);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_CURLU, url);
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
}

// The failure of a transfer: libcurl's text, and the server's last reply
// when it was a refusal that the text does not already quote.
std::string FailureText(CURLcode rc, const char* errbuf, const std::string& reply) {
  std::string text = "smtp: ";
  text += errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (!reply.empty() && (reply[0] == '4' || reply[0] == '5') &&
      text.find(reply) == std::string::npos) {
    text += " (server: " + reply + ")";
  }
  return text;
}

// One connection and envelope.
Error Attempt(const SmtpServer& server, const std::string& mail_from, curl_slist* rcpts,
              std::string_view message, bool& dropped_at_mail_from) {
  dropped_at_mail_from = false;
  auto url = ServerUrl(server);  // outlives the handle that uses it
  if (!url.ok()) return url.error();
  if (!server.CAFile.empty() && !std::ifstream(server.CAFile).good()) {
    return Error("smtp: cannot read CA file " + server.CAFile);
  }
  // Outlive the handle, whose clean-up may still call Trace.
  Upload upload;
  upload.message = message;
  char errbuf[CURL_ERROR_SIZE] = {};
  utils::CurlEasy easy = utils::NewCurlEasy();
  if (!easy) return Error("smtp: cannot set up a handle");
  CURL* h = easy.get();
  SetConnection(h, server, url->get(), errbuf, &Trace, &upload);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return Error();
  dropped_at_mail_from = upload.mail_from_unanswered;
  return Error(FailureText(rc, errbuf, upload.last_reply));
}

Error Send(const SmtpServer& server, const Mail& mail, std::time_t date) {
  auto message = ComposeMail(server.User, mail, date, NewMessageID(server.User, date));
  if (!message.ok()) return message.error();
  auto rcpts = Recipients(mail.To);
  if (!rcpts.ok()) return rcpts.error();
  const std::string mail_from = "<" + server.User + ">";
  bool dropped = false;
  Error err = Attempt(server, mail_from, rcpts->get(), *message, dropped);
  if (err && dropped) err = Attempt(server, mail_from, rcpts->get(), *message, dropped);
  return err;
}

// What the trace of a check saw: the upgrade, the login's mechanism, the
// last reply.
struct Dialogue {
  bool starttls = false;
  std::string mechanism;
  std::string last_reply;
};

int TraceCheck(CURL*, curl_infotype type, char* data, size_t size, void* dialogue) {
  auto* d = static_cast<Dialogue*>(dialogue);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Of an AUTH command only its mechanism is kept: the rest is a credential.
    if (text.starts_with("STARTTLS")) {
      d->starttls = true;
    } else if (text.starts_with("AUTH ")) {
      text.remove_prefix(5);
      d->mechanism.assign(text.substr(0, text.find_first_of(" \r\n")));
    }
  } else if (type == CURLINFO_HEADER_IN) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    d->last_reply.assign(text);
  }
  return 0;
}

}  // namespace

Result<SmtpCheck> CheckServer(const SmtpServer& server) {
  auto url = ServerUrl(server);  // outlives the handle that uses it
  if (!url.ok()) return url.error();
  if (!server.CAFile.empty() && !std::ifstream(server.CAFile).good()) {
    return Error("smtp: cannot read CA file " + server.CAFile);
  }
  Dialogue dialogue;  // outlives the handle, whose clean-up (QUIT) may still call TraceCheck
  char errbuf[CURL_ERROR_SIZE] = {};
  utils::CurlEasy easy = utils::NewCurlEasy();
  if (!easy) return Error("smtp: cannot set up a handle");
  CURL* h = easy.get();
  SetConnection(h, server, url->get(), errbuf, &TraceCheck, &dialogue);
  // The connection phase of SMTP is the greeting, EHLO, STARTTLS and AUTH;
  // libcurl stops there, before any envelope.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Error(FailureText(rc, errbuf, dialogue.last_reply));
  SmtpCheck check;
  check.tls = server.ImplicitTLS || dialogue.starttls;
  if (!server.User.empty()) check.mechanism = dialogue.mechanism;
  return check;
}

Error SendMail(const SmtpServer& server, const Mail& mail) {
  return SendMailAt(server, mail, std::chrono::system_clock::to_time_t(clock::Now()));
}

std::string NewMessageID(const std::string& user, std::time_t date) {
  std::random_device rd;
  char id[64];
  std::tm tm{};
  gmtime_r(&date, &tm);
  const size_t n = std::strftime(id, sizeof id, "%Y%m%d%H%M%S", &tm);
  std::snprintf(id + n, sizeof id - n, ".%08x%08x", rd(), rd());
  const size_t at = user.rfind('@');
  std::string domain = at == std::string::npos ? "" : user.substr(at + 1);
  if (domain.empty() || domain.find_first_of("<>\r\n ") != std::string::npos) {
    domain = utils::HostName();
  }
  return "<" + std::string(id) + "@" + domain + ">";
}

Error SendMailAt(const SmtpServer& server, const Mail& mail, std::time_t date) {
  Error err = Send(server, mail, date);
  if (err) log::Info(err);
  return err;
}

std::shared_ptr<Mailer> SmtpMailer() {
  class Smtp final : public Mailer {
   public:
    Error Send(const SmtpServer& server, const Mail& mail, std::time_t date) override {
      return SendMailAt(server, mail, date);
    }
  };
  static const std::shared_ptr<Mailer> smtp = std::make_shared<Smtp>();
  return smtp;
}

}  // namespace crontab::tools
