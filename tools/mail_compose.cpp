/*
 * Builds the complete text of a mail in one string, headers first, then the HTML body and an
 * optional attachment. Addresses and the attachment name are checked before any text is written,
 * and the first error ends the call. The attachment title decides between a single HTML part and a
 * multipart layout, and both share the same HTML part headers.
 */
#include <string_view>

#include "tools/mail.h"
#include "tools/mail_format.h"
#include "tools/media_type.h"

namespace crontab::tools {
namespace {

constexpr std::string_view kDisplayName = "System messages";

// Separates the parts of a multipart message. "=_" occurs in no
// quoted-printable or base64 text, so no line of a part can begin with the
// delimiter; being fixed, it keeps the message a function of the mail.
constexpr std::string_view kBoundary = "=_crontab-report-mail";

Error CheckMail(const std::string& user, const Mail& mail) {
  if (mail.To.empty()) return Error("smtp: no recipients");
  if (auto err = CheckLine("smtp: sender", user); err) return err;
  for (const auto& to : mail.To) {
    if (auto err = CheckLine("smtp: recipient", to); err) return err;
  }
  return Error();
}

}  // namespace

Result<std::string> ComposeMail(const std::string& user, const Mail& mail, std::time_t date,
                                std::string_view messageID) {
  if (auto err = CheckMail(user, mail); err) return err;
  // The title alone decides: a body without a title is left out, while a title with an empty body
  // still gives an attachment part.
  const bool attached = !mail.AttachmentTitle.empty();
  const std::string name = attached ? AttachmentName(mail.AttachmentTitle) : "";
  if (auto err = CheckLine("smtp: attachment name", name); err) return err;
  const std::string body = QuotedPrintable(mail.Body);

  std::string m;
  // Only a capacity hint: 57 bytes become 76 base64 characters plus CRLF, 78 in all. For 100 bytes
  // it adds 78 + 80 = 158.
  m.reserve(1024 + body.size() + (attached ? mail.AttachmentBody.size() / 57 * 78 + 80 : 0));
  if (attached) {
    m += "Content-Type: multipart/mixed; boundary=\"";
    m += kBoundary;
    m += "\"\r\n";
  }
  m += "From: \"";
  m += kDisplayName;
  m += "\" <" + user + ">\r\nTo: ";
  for (size_t i = 0; i < mail.To.size(); ++i) {
    if (i > 0) m += ", ";
    m += mail.To[i];
  }
  m += "\r\nSubject: " + EncodeHeaderText(mail.Subject);
  m += "\r\nDate: " + FormatMailDate(date);
  if (!messageID.empty()) {
    if (auto err = CheckLine("smtp: message id", std::string(messageID)); err) return err;
    m += "\r\nMessage-ID: ";
    m += messageID;
  }
  m += "\r\nMime-Version: 1.0\r\n";

  constexpr std::string_view kHtmlHeaders =
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n";
  if (!attached) {
    m += kHtmlHeaders;
    m += body;
    // An empty body adds nothing here, since the headers already end in CRLF.
    if (!m.ends_with("\r\n")) m += "\r\n";
    return m;
  }

  std::string type = SystemMediaTypes().ForFileName(name);
  if (type.starts_with("text/")) type += "; charset=UTF-8";
  const std::string quoted_name = QuoteString(name);
  // This CRLF makes the blank line that ends the message headers.
  m += "\r\n--";
  m += kBoundary;
  m += "\r\n";
  m += kHtmlHeaders;
  m += body;
  m += "\r\n--";
  m += kBoundary;
  m += "\r\nContent-Disposition: attachment; filename=" + quoted_name;
  m += "\r\nContent-Type: " + type + "; name=" + quoted_name;
  m += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  AppendBase64Lines(m, mail.AttachmentBody);
  m += "\r\n--";
  m += kBoundary;
  // The trailing "--" marks the last delimiter.
  m += "--\r\n";
  return m;
}

}  // namespace crontab::tools
