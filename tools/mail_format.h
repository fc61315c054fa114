// Text forms of the pieces of the report mail that ComposeMail puts
// together: RFC 2047 encoded words for header values, the RFC 5322 date, the
// quoted-printable body, the base64 attachment, and the checks that keep a
// value on its line. Pure functions; thread-safe.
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

// Appends the base64 text (RFC 2045) of `data` to `out` in lines of 76
// characters, each ending in CR LF (the last one shorter). The encoding
// itself is OpenSSL's.
void AppendBase64Lines(std::string& out, std::string_view data);

// The last path element of `title`: "reports/20240125-fishranking.csv" gives
// "20240125-fishranking.csv"; trailing slashes are ignored.
std::string AttachmentName(std::string_view title);

// `value` written as a quoted-string: "..." with '"' and '\' escaped.
std::string QuoteString(std::string_view value);

// Fails when `value` holds CR, LF or NUL, which would let it end a header or
// an SMTP command line early. `what` names the value in the error.
Error CheckLine(std::string_view what, std::string_view value);

}  // namespace crontab::tools
