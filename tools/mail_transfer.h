// One SMTP transfer of a report mail through libcurl: the easy handle with
// the message, its envelope and the bookkeeping that SendMail and ComposeMail
// share. Internal to this package.
//
// The message is attached to the handle: a multipart/mixed MIME structure
// (curl_mime) when there is an attachment, whose bytes are base64-encoded
// straight from the caller's Mail while the message is written; otherwise a
// single-part text/html message composed here and read from memory. Either
// way the HTML body is quoted-printable by this package's encoder, and the
// size of the whole message is known before it is written. The caller adds
// the connection settings (URL, TLS, login) and calls Perform once.
//
// A MailTransfer refers to the Mail it was made from, which must outlive it.
// Not thread-safe; one transfer belongs to one thread.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/mail.h"
#include "tools/mail_format.h"
#include "utils/error.h"

namespace crontab::tools {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Initialises libcurl once per process (thread-safe).
void EnsureCurlGlobalInit();

class MailTransfer {
 public:
  // Builds a handle that sends `mail` from `user`. Fails on a mail that
  // cannot be sent as it is: no recipients, or a line break inside the user,
  // a recipient or the attachment's name.
  static Result<std::unique_ptr<MailTransfer>> Make(const std::string& user, const Mail& mail);

  // Ends the handle first: closing its connection may still call back into
  // this object and read the message parts.
  ~MailTransfer() { easy_.reset(); }

  MailTransfer(const MailTransfer&) = delete;
  MailTransfer& operator=(const MailTransfer&) = delete;

  CURL* easy() const { return easy_.get(); }

  // Runs the transfer; the error text names what failed and, when the server
  // refused a command, its reply.
  Error Perform() { return Perform(&curl_easy_perform); }

  // The same, with the transfer run by `run`, which returns its result code
  // (for a caller that drives the handle itself, through a multi handle).
  Error Perform(const std::function<CURLcode(CURL*)>& run);

  // True when the last command sent was MAIL FROM and the connection ended
  // before any reply to it.
  bool DroppedAtMailFrom() const { return mail_from_unanswered_; }

 private:
  explicit MailTransfer(const Mail& mail) : mail_(mail) {}
  Error Build(const std::string& user);
  Error BuildSinglePart(const std::string& head);
  Error BuildMultipart(CurlSlist headers);

  static size_t ReadRaw(char* buf, size_t size, size_t nitems, void* self);
  static size_t ReadAttachment(char* buf, size_t size, size_t nitems, void* self);
  static int SeekAttachment(void* self, curl_off_t offset, int origin);
  static int Trace(CURL* h, curl_infotype type, char* data, size_t size, void* self);

  const Mail& mail_;
  CurlEasy easy_;
  CurlMime mime_;
  CurlSlist headers_;
  CurlSlist rcpts_;
  std::string mail_from_;
  std::string attachment_type_;
  std::string attachment_name_;
  std::string body_;  // the HTML body, quoted-printable, of a multipart message
  std::string raw_;   // the single-part message
  size_t raw_pos_ = 0;
  std::unique_ptr<Base64Lines> attachment_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string last_reply_;  // the last reply line received
  bool mail_from_unanswered_ = false;
};

}  // namespace crontab::tools
