// The report mail: one HTML message with at most one in-memory attachment,
// delivered through an authenticated SMTP server.
//
// SendMailV2 is what the jobs call: it reads the mail settings of the current
// configuration (configs::GetMail) at every call, so a configuration change
// applies to the next mail. SendMail is the same send with the server given
// by the caller; ComposeMail writes the message a send would deliver into
// bytes without contacting any server.
//
// What reaches the server:
//   From: "System messages" <user>        To: the recipients, in order
//   Subject: as given; RFC 2047 Q-encoded words (UTF-8) when it holds
//     anything but printable ASCII
//   Date (local time, RFC 5322 form) and Mime-Version: 1.0
//   without an attachment: a single text/html part (UTF-8, quoted-printable)
//   with one: multipart/mixed, the HTML part first, then the attachment
//     (base64, media type from the file name's extension in /etc/mime.types,
//     application/octet-stream when unknown; disposition "attachment")
//   MAIL FROM the user; one RCPT TO per distinct recipient; DATA; QUIT.
//
// Transport: implicit TLS (TLS from the first byte) or a plain connection
// upgraded with STARTTLS when the server offers it. The server certificate
// is always verified against the system trust store plus, when given, one
// extra certificate authority (for ServerFromConfig: the PEM file named by
// the environment variable CRONTAB_MAIL_CA_FILE). Connecting is limited to
// 10 seconds and the whole exchange, message included, to 5 minutes, so a
// server that stops answering or reading cannot hold a job. EHLO names "localhost". With a user, AUTH uses CRAM-MD5 when
// offered, else PLAIN, else LOGIN; the password travels only in that
// exchange, and never over an unencrypted connection: a send with a user
// over a plain connection whose server does not offer STARTTLS fails.
// When the server drops the connection right at MAIL FROM, the send
// connects once more and starts the envelope again; nothing else is retried.
//
// Failures are returned and logged at info level (the error's text only).
//
// Thread-safety: every function may be called from any thread; a send shares
// nothing with other sends.
//
// Example:
//   if (auto err = tools::SendMailV2({"ops@example.com"}, subject, subject,
//                                    "20240125-fishranking.csv", csv); err) {
//     log::Error(err);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "configs/entity.h"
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

// The server of the mail settings: implicit TLS on port 465, STARTTLS
// otherwise; CAFile from $CRONTAB_MAIL_CA_FILE (empty when unset).
SmtpServer ServerFromConfig(const configs::EntityMail& mail);

// Delivers `mail` through `server`. Blocks until the server has accepted the
// message or the attempt failed. Returns an empty error on success.
Error SendMail(const SmtpServer& server, const Mail& mail);

// The message SendMail would deliver for sender `user`, as the bytes of the
// DATA section (before SMTP dot-stuffing). Talks to no server.
Result<std::string> ComposeMail(const std::string& user, const Mail& mail);

// Sends one mail with the current configuration's mail settings.
Error SendMailV2(const std::vector<std::string>& mailTo, const std::string& subject,
                 const std::string& body, const std::string& AttachmentTitle,
                 const std::string& AttachmentBody);

}  // namespace crontab::tools
