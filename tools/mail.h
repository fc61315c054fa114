// The report mail: one HTML message with at most one in-memory attachment,
// composed into bytes and delivered through an authenticated SMTP server.
//
// ComposeMail writes the whole message; it is a pure function (the same
// sender, mail and date give the same bytes) and talks to no server.
// SendMail composes the message and uploads those bytes with libcurl's SMTP
// client, which does the SMTP dot-stuffing. The jobs reach it through
// api::SendMailV2 (api/mail.h), which takes the server from the
// configuration; this package knows nothing of the configuration.
//
// The message:
//   From: "System messages" <user>        To: the recipients, in order
//   Subject: as given; RFC 2047 Q-encoded words (UTF-8) when it holds
//     anything but printable ASCII
//   Date (local time, RFC 5322 form) and Mime-Version: 1.0
//   without an attachment: a single text/html part (UTF-8, quoted-printable)
//   with one: multipart/mixed (its Content-Type the first header), the HTML
//     part first, then the attachment (base64, media type from the file
//     name's extension in /etc/mime.types, application/octet-stream when
//     unknown; disposition "attachment")
// Its envelope: MAIL FROM the user; one RCPT TO per distinct recipient;
// DATA; QUIT.
//
// Transport: implicit TLS (TLS from the first byte) or a plain connection
// upgraded with STARTTLS when the server offers it. The server certificate
// is always verified against the system trust store plus, when given, one
// extra certificate authority. Connecting is limited to 10 seconds and the
// whole exchange, message included, to 5 minutes, so a server that stops
// answering or reading cannot hold a job. EHLO names "localhost". With a
// user, AUTH uses CRAM-MD5 when offered, else PLAIN, else LOGIN; the
// password travels only in that exchange, and never over an unencrypted
// connection: a send with a user over a plain connection whose server does
// not offer STARTTLS fails. When the server drops the connection right at
// MAIL FROM, the send connects once more and starts the envelope again;
// nothing else is retried.
//
// A mail without recipients, or with a line break or NUL in the sender, a
// recipient or the attachment's name, is refused before anything is sent.
// SendMail's failures are returned and logged at info level (the error's
// text only).
//
// Thread-safety: every function may be called from any thread; a send shares
// nothing with other sends.
//
// Example:
//   tools::Mail mail{{"ops@example.com"}, subject, subject, "20240125-fishranking.csv", csv};
//   if (auto err = tools::SendMail(server, mail); err) log::Error(err);
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace crontab::tools {

// One mail.
struct Mail {
  std::vector<std::string> To;  // recipient addresses, in order
  std::string Subject;
  std::string Body;             // HTML
  std::string AttachmentTitle;  // file name (its last path element is used); empty: no attachment
  std::string AttachmentBody;   // the attachment's bytes
};

// How to reach the SMTP server.
struct SmtpServer {
  std::string User;  // login name and From address; empty: no AUTH
  std::string Pass;  // secret
  std::string Host;
  int64_t Port = 465;
  bool ImplicitTLS = true;  // false: plain, then STARTTLS when offered
  std::string CAFile;       // extra trusted CA certificates (PEM); empty: system store only
  std::chrono::milliseconds ConnectTimeout{10000};
  // The whole exchange, from connecting to the answer after the message.
  std::chrono::milliseconds TransferTimeout{300000};
};

// The message of `mail` from sender `user`, dated `date`, as the bytes of
// the DATA section before SMTP dot-stuffing; with a `messageID` (e.g.
// "<20240125080000.1f2e3d4c5b6a7988@example.com>") it carries a Message-ID
// header.
Result<std::string> ComposeMail(const std::string& user, const Mail& mail, std::time_t date,
                                std::string_view messageID = {});

// A fresh Message-ID for a mail from `user` dated `date`: the date, 64
// random bits and the sender's domain (the host's name when it has none).
std::string NewMessageID(const std::string& user, std::time_t date);

// Delivers `mail` through `server`, dated now (clock::Now), with a fresh
// Message-ID (NewMessageID). Blocks until the
// server has accepted the message or the attempt failed. Returns an empty
// error on success.
Error SendMail(const SmtpServer& server, const Mail& mail);
// The same, dated `date`.
Error SendMailAt(const SmtpServer& server, const Mail& mail, std::time_t date);

// What CheckServer found.
struct SmtpCheck {
  bool tls = false;       // the session was encrypted (implicit TLS or STARTTLS)
  std::string mechanism;  // the AUTH mechanism that logged in; empty: no login was made
};

// Connects to `server` as SendMail does (TLS and the certificate, STARTTLS,
// EHLO, AUTH with the user when the server offers it) and ends the session
// with QUIT: no envelope, no mail. Within the server's ConnectTimeout and
// TransferTimeout. The error is SendMail's for the same failure.
Result<SmtpCheck> CheckServer(const SmtpServer& server);

// What sends the jobs' mails: the service's goes to the SMTP server
// (SmtpMailer); a test may put one that records. Implementations may be
// called from any thread.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Error Send(const SmtpServer& server, const Mail& mail, std::time_t date) = 0;
};

// SendMailAt as a Mailer.
std::shared_ptr<Mailer> SmtpMailer();

}  // namespace crontab::tools
