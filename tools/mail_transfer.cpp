/*
 * Composes one mail on a libcurl easy handle, sends it over SMTP and turns the result into an
 * Error. Make constructs the object and runs Build, which checks the addresses, sets the envelope
 * and options, then takes the single-part or the multipart path. libcurl holds pointers to this
 * object and its members, so they must stay in place as long as the handle does. While Perform
 * runs, libcurl pulls message bytes through the read callbacks and reports protocol traffic to
 * Trace, whose notes Perform uses for its error text.
 */
#include "tools/mail_transfer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "tools/mail_format.h"
#include "tools/media_type.h"

namespace crontab::tools {
namespace {

constexpr char kDisplayName[] = "System messages";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

Error CurlSetupError(const char* what) { return Error(std::string("smtp: cannot set up ") + what); }

}  // namespace

// Threads that arrive during the first call wait in call_once until the initialisation is over, so
// none of them goes on to use libcurl too early.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<MailTransfer>> MailTransfer::Make(const std::string& user,
                                                         const Mail& mail) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<MailTransfer> t(new MailTransfer(mail));
  if (auto err = t->Build(user); err) return err;
  return t;
}

Error MailTransfer::Build(const std::string& user) {
  if (mail_.To.empty()) return Error("smtp: no recipients");
  // The addresses go into SMTP commands and header lines, where a line break would end the line
  // early and turn the rest into a line of its own.
  if (auto err = CheckLine("smtp: sender", user); err) return err;
  for (const auto& to : mail_.To) {
    if (auto err = CheckLine("smtp: recipient", to); err) return err;
  }
  EnsureCurlGlobalInit();
  easy_.reset(curl_easy_init());
  if (!easy_) return CurlSetupError("a handle");
  CURL* h = easy_.get();

  mail_from_ = "<" + user + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from_.c_str());
  std::set<std::string> seen;
  for (const auto& to : mail_.To) {
    // Each address is put in the envelope once, while the To header below keeps the list as given:
    // for a, b, a the server gets two recipients and the header shows three.
    if (!seen.insert(to).second) continue;
    // Append returns the head of the list, which is new only when the list was empty. On failure
    // it returns null and leaves the existing list alone, still owned by rcpts_.
    curl_slist* next = curl_slist_append(rcpts_.get(), ("<" + to + ">").c_str());
    if (!next) return CurlSetupError("the recipients");
    if (!rcpts_) rcpts_.reset(next);
  }
  // libcurl does not copy the list, which is why it lives in a member and not in a local.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts_.get());

  std::string to_header = "To: ";
  for (size_t i = 0; i < mail_.To.size(); ++i) {
    if (i) to_header += ", ";
    to_header += mail_.To[i];
  }
  // These lines carry no line ends: the single-part path adds CRLF itself, while in the multipart
  // path libcurl ends each list entry. The date is the time of building, not of sending.
  const std::string lines[] = {
      std::string("From: \"") + kDisplayName + "\" <" + user + ">",
      to_header,
      "Subject: " + EncodeHeaderText(mail_.Subject),
      "Date: " + FormatMailDate(std::time(nullptr)),
      "Mime-Version: 1.0",
  };

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &MailTransfer::Trace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
  // libcurl calls the debug function only in verbose mode; without this Trace would never run and
  // Perform would have no server reply to add.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

  // The title alone decides whether the mail has an attachment part.
  if (mail_.AttachmentTitle.empty()) {
    std::string head;
    for (const auto& line : lines) head += line + "\r\n";
    return BuildSinglePart(head);
  }
  CurlSlist headers;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return CurlSetupError("the headers");
    if (!headers) headers.reset(next);
  }
  return BuildMultipart(std::move(headers));
}

Error MailTransfer::BuildSinglePart(const std::string& head) {
  raw_ = head;
  raw_ +=
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n";
  raw_ += QuotedPrintable(mail_.Body);
  // The SMTP end marker is a dot on its own line, so the message has to end with a line break. An
  // empty encoded body needs nothing added, since the blank line after the headers already ends in
  // CRLF.
  if (raw_.size() < 2 || raw_.compare(raw_.size() - 2, 2, "\r\n") != 0) raw_ += "\r\n";
  CURL* h = easy_.get();
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &MailTransfer::ReadRaw);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw_.size()));
  return Error();
}

Error MailTransfer::BuildMultipart(CurlSlist headers) {
  attachment_name_ = AttachmentName(mail_.AttachmentTitle);
  if (auto err = CheckLine("smtp: attachment name", attachment_name_); err) return err;
  std::string media = SystemMediaTypes().ForFileName(attachment_name_);
  // A table entry of text/csv becomes "text/csv; charset=UTF-8", followed by the name parameter;
  // other types get the name only.
  if (StartsWith(media, "text/")) media += "; charset=UTF-8";
  attachment_type_ = media + "; name=" + QuoteString(attachment_name_);

  CURL* h = easy_.get();
  mime_.reset(curl_mime_init(h));
  if (!mime_) return CurlSetupError("the message");

  // The body is encoded here, by the same encoder as a single-part message,
  // so that the size of the whole message is known before it is written:
  // libcurl's own quoted-printable encoder cannot tell its output's size, and
  // ComposeMail hands the message over as a literal of known size.
  body_ = QuotedPrintable(mail_.Body);
  curl_slist* body_headers =
      curl_slist_append(nullptr, "Content-Transfer-Encoding: quoted-printable");
  if (!body_headers) return CurlSetupError("the body part");
  curl_mimepart* body = curl_mime_addpart(mime_.get());
  // The final 1 hands the list over to the part, but only on success; on failure it is still ours
  // and must be freed here.
  if (!body || curl_mime_headers(body, body_headers, 1) != CURLE_OK) {
    curl_slist_free_all(body_headers);
    return CurlSetupError("the body part");
  }
  if (curl_mime_data(body, body_.data(), body_.size()) != CURLE_OK ||
      curl_mime_type(body, "text/html; charset=UTF-8") != CURLE_OK) {
    return CurlSetupError("the body part");
  }

  // The attachment is base64-encoded here, line by line as libcurl reads it:
  // libcurl's own encoder hands over a few hundred bytes per read, which
  // makes a large attachment cost thousands of socket writes.
  attachment_ = std::make_unique<Base64Lines>(mail_.AttachmentBody);
  curl_slist* att_headers = curl_slist_append(nullptr, "Content-Transfer-Encoding: base64");
  if (!att_headers) return CurlSetupError("the attachment part");
  curl_mimepart* att = curl_mime_addpart(mime_.get());
  if (!att || curl_mime_headers(att, att_headers, 1) != CURLE_OK) {
    curl_slist_free_all(att_headers);
    return CurlSetupError("the attachment part");
  }
  // Reading goes through attachment_, which this object owns, so no free callback is given. The
  // size passed here must equal the number of bytes that ReadAttachment delivers.
  if (curl_mime_data_cb(att,
                        static_cast<curl_off_t>(
                            Base64Lines::EncodedSize(mail_.AttachmentBody.size())),
                        &MailTransfer::ReadAttachment, &MailTransfer::SeekAttachment, nullptr,
                        this) != CURLE_OK ||
      curl_mime_filename(att, attachment_name_.c_str()) != CURLE_OK ||
      curl_mime_type(att, attachment_type_.c_str()) != CURLE_OK) {
    return CurlSetupError("the attachment part");
  }

  // Until this point an early return frees the list with the parameter. From here the member keeps
  // it alive, because libcurl stores only the pointer.
  headers_ = std::move(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime_.get());
  return Error();
}

Error MailTransfer::Perform(const std::function<CURLcode(CURL*)>& run) {
  // libcurl may fail without writing a text, so an empty buffer is the sign to fall back on
  // curl_easy_strerror.
  errbuf_[0] = '\0';
  last_reply_.clear();
  mail_from_unanswered_ = false;
  CURLcode rc = run(easy_.get());
  if (rc == CURLE_OK) return Error();
  std::string text = "smtp: ";
  text += errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  // Only a 4xx or 5xx reply explains a refusal, and it is left out if the text already contains
  // it. A last reply of "550 no such user" adds " (server: 550 no such user)".
  if (!last_reply_.empty() && (last_reply_[0] == '4' || last_reply_[0] == '5') &&
      text.find(last_reply_) == std::string::npos) {
    text += " (server: " + last_reply_ + ")";
  }
  return Error(std::move(text));
}

// Hands out the next piece of raw_: with 5 bytes left and a larger buffer it returns 5, then 0,
// which libcurl takes as the end. The position only moves forward, so the message can be read
// once.
size_t MailTransfer::ReadRaw(char* buf, size_t size, size_t nitems, void* self) {
  auto* t = static_cast<MailTransfer*>(self);
  size_t n = std::min(size * nitems, t->raw_.size() - t->raw_pos_);
  std::memcpy(buf, t->raw_.data() + t->raw_pos_, n);
  t->raw_pos_ += n;
  return n;
}

size_t MailTransfer::ReadAttachment(char* buf, size_t size, size_t nitems, void* self) {
  return static_cast<MailTransfer*>(self)->attachment_->Read(buf, size * nitems);
}

// libcurl may ask for a rewind to send the data again; a return to the start is the only move
// supported.
int MailTransfer::SeekAttachment(void* self, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<MailTransfer*>(self)->attachment_->Rewind();
  return CURL_SEEKFUNC_OK;
}

// The data is not NUL-terminated, so its length must come from size.
int MailTransfer::Trace(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* t = static_cast<MailTransfer*>(self);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command's verb is looked at: AUTH lines carry credentials.
    // The QUIT sent while the failed connection is closed changes nothing.
    if (!StartsWith(text, "QUIT")) t->mail_from_unanswered_ = StartsWith(text, "MAIL FROM");
  } else if (type == CURLINFO_HEADER_IN) {
    // Any reply line clears the mark, so it stays set only if nothing came back after MAIL FROM.
    t->mail_from_unanswered_ = false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Each line replaces the one before, so of a multi-line reply the last line remains.
    t->last_reply_.assign(text);
  }
  return 0;
}

}  // namespace crontab::tools
