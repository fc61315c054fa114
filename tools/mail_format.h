// Text forms of the report mail's headers and single-part body.
//
// These are the pieces of the message that the MIME composer of libcurl does
// not write: RFC 2047 encoded words for header values, the RFC 5322 date, and
// the quoted-printable body of a message without attachment. Pure functions;
// thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::tools {

// A header value as it may stand after "Name: ". Printable ASCII (and blanks)
// stays as it is; anything else, or a value too long for one line, becomes
// RFC 2047 encoded words ("=?UTF-8?Q?...?="), each at most 75 characters,
// never splitting a UTF-8 sequence, folded with CRLF and a blank. Control
// characters (CR and LF included) are encoded, so a value can never add a
// header line of its own.
std::string EncodeHeaderText(std::string_view value);

// RFC 5322 date-time of `t` in the local zone: "Thu, 25 Jan 2024 08:00:00 +0800".
std::string FormatMailDate(std::time_t t);

// RFC 2045 quoted-printable: lines of at most 76 characters (soft breaks
// "=" CRLF), CRLF in the input kept as a line break, every other control
// byte, '=', non-ASCII byte and blank before a line end as =XX.
std::string QuotedPrintable(std::string_view data);

// Base64 (RFC 2045) of a text in lines of 76 characters, each ending in CR
// LF, produced piece by piece into a reader's buffer as the message is
// written. The encoding itself is OpenSSL's. Refers to the data without
// copying it; one reader at a time.
class Base64Lines {
 public:
  explicit Base64Lines(std::string_view data) : data_(data) {}
  // Size of the whole encoded text of n input bytes.
  static size_t EncodedSize(size_t n);
  // Writes the next at most `cap` bytes of the encoded text to `out`;
  // returns how many, 0 once everything has been written.
  size_t Read(char* out, size_t cap);
  // Starts again from the beginning.
  void Rewind() { in_pos_ = line_len_ = line_off_ = 0; }

 private:
  static constexpr size_t kLineInput = 57;   // bytes per line
  static constexpr size_t kLineOutput = 78;  // 76 characters and CR LF
  size_t EncodeLine(char* out);  // the next line from in_pos_

  std::string_view data_;
  size_t in_pos_ = 0;
  char line_[kLineOutput + 2] = {};  // a line that did not fit a reader's buffer
  size_t line_len_ = 0;
  size_t line_off_ = 0;
};

// The last path element of `title`: "reports/20240125-fishranking.csv" gives
// "20240125-fishranking.csv"; trailing slashes are ignored.
std::string AttachmentName(std::string_view title);

// `value` written as a quoted-string: "..." with '"' and '\' escaped.
std::string QuoteString(std::string_view value);

// Fails when `value` holds CR, LF or NUL, which would let it end a header or
// an SMTP command line early. `what` names the value in the error.
Error CheckLine(std::string_view what, std::string_view value);

}  // namespace crontab::tools
