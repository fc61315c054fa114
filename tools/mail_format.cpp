/*
 * Turns the values of a mail into text that is fit for its lines. Header text and the body are
 * escaped byte by byte through the shared AppendHexEscape, while attachments go through OpenSSL's
 * base64 encoder. Line breaks are treated in two ways: EncodeHeaderText encodes them, whereas
 * CheckLine reports an error for values that must stand as they are. QuoteString copies CR and LF
 * unchanged, so quoting does not replace that check. No function keeps state between calls, but
 * FormatMailDate depends on the time zone of the process.
 */
#include "tools/mail_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace crontab::tools {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The parameter is unsigned so that a byte such as 0xE6 gives the indexes 14 and 6 ("=E6"); as a
// negative char, the shift would index before the table.
void AppendHexEscape(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool NeedsEncoding(std::string_view value) {
  // Room for "Subject: " and CRLF within the 998 octets of a header line.
  if (value.size() > 900) return true;
  if (value.find("=?") != std::string_view::npos) return true;  // would read as an encoded word
  for (unsigned char c : value) {
    // CR and LF lie below 0x20, so a value with a line break is sure to be encoded.
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

// Characters an encoded word may carry as they are, in any header.
bool QLiteral(unsigned char c) {
  // '=', '?' and '_' are left out because they have a meaning of their own inside an encoded word.
  // A blank is left to the caller, which writes it as '_'.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// Length of the UTF-8 sequence that starts with `c`; 1 for a byte that does
// not start one, so that bad input still advances.
size_t SequenceLength(unsigned char c) {
  // Bytes from 0xF8 up miss this range and get 1 from the next line. A continuation byte (0x80 to
  // 0xBF) falls through to the last return.
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Encodes one UTF-8 sequence at a time and starts a new word when the next one would not fit. A
// three-byte character takes 9 characters, so five of them (45) fit into a word and the sixth
// opens another. The empty value is returned unchanged.
std::string EncodeHeaderText(std::string_view value) {
  if (!NeedsEncoding(value)) return std::string(value);
  constexpr std::string_view kOpen = "=?UTF-8?Q?";
  constexpr std::string_view kClose = "?=";
  // Encoded text per word; with the delimiters a word stays well below 75
  // characters and its line below 76 even after "Subject: ".
  constexpr size_t kMaxPayload = 48;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Decoders drop the white space between neighbouring encoded words, so the fold adds nothing
    // to the text.
    if (!out.empty()) out += "\r\n ";
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  size_t i = 0;
  while (i < value.size()) {
    size_t n = SequenceLength(static_cast<unsigned char>(value[i]));
    // A sequence cut off by the end of the value is taken as far as it goes, which keeps the inner
    // loop within bounds.
    if (i + n > value.size()) n = value.size() - i;
    std::string piece;
    for (size_t k = i; k < i + n; ++k) {
      auto c = static_cast<unsigned char>(value[k]);
      if (c == ' ') {
        piece += '_';
      } else if (QLiteral(c)) {
        piece += static_cast<char>(c);
      } else {
        AppendHexEscape(piece, c);
      }
    }
    // A piece has at most 12 characters (four bytes of three), so it fits into the word emptied
    // here.
    if (word.size() + piece.size() > kMaxPayload) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

std::string FormatMailDate(std::time_t t) {
  // The mail format wants English names whatever the locale, which strftime would follow.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  char sign = offset < 0 ? '-' : '+';
  // Made positive after the sign is taken, so that neither part prints a second minus: -300
  // minutes gives "-0500", and 330 gives "+0530".
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<size_t>(tm.tm_wday) % 7], tm.tm_mday,
                kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

std::string QuotedPrintable(std::string_view data) {
  constexpr size_t kMaxLine = 76;
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 16);
  size_t line_len = 0;
  // A token comes whole, as one literal or a three-character escape, so a break cannot split an
  // escape. With 74 characters on the line, "=3D" would reach 77 and therefore moves to the next
  // line.
  auto emit = [&](std::string_view token) {
    // Leave room for the soft break's "=".
    if (line_len + token.size() > kMaxLine - 1) {
      out += "=\r\n";
      line_len = 0;
    }
    out += token;
    line_len += token.size();
  };
  for (size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // A CR LF pair passes as a real line break and restarts the count. A lone CR or LF falls
    // through and is escaped.
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out += "\r\n";
      line_len = 0;
      ++i;
      continue;
    }
    // The end of the data counts as a line end too, so a final blank or tab is escaped.
    bool at_line_end =
        i + 1 == data.size() || (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n');
    char literal[1] = {static_cast<char>(c)};
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end)) {
      emit(std::string_view(literal, 1));
    } else {
      std::string escaped;
      AppendHexEscape(escaped, c);
      emit(escaped);
    }
  }
  return out;
}

void AppendBase64Lines(std::string& out, std::string_view data) {
  // 57 is a multiple of 3, so padding can occur only in the last line.
  constexpr size_t kLineInput = 57;  // bytes per line of 76 characters
  const size_t lines = (data.size() + kLineInput - 1) / kLineInput;
  size_t at = out.size();
  // Sized exactly, with two more characters per line for CR LF. For 58 bytes that is 80 + 4 = 84:
  // a line of 76 and one of 4, plus their ends.
  out.resize(at + 4 * ((data.size() + 2) / 3) + 2 * lines);
  for (size_t in = 0; in < data.size(); in += kLineInput) {
    const size_t n = std::min(kLineInput, data.size() - in);
    // EVP_EncodeBlock ends its text with a NUL, which the CR then replaces.
    at += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]),
                                              reinterpret_cast<const unsigned char*>(&data[in]),
                                              static_cast<int>(n)));
    out[at++] = '\r';
    out[at++] = '\n';
  }
}

std::string AttachmentName(std::string_view title) {
  if (title.empty()) return "";
  while (title.size() > 1 && title.back() == '/') title.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/". Without this case the
  // part after the slash would be empty.
  if (title == "/") return "/";
  size_t slash = title.rfind('/');
  return std::string(slash == std::string_view::npos ? title : title.substr(slash + 1));
}

std::string QuoteString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error CheckLine(std::string_view what, std::string_view value) {
  // The length is given because a view built from the literal alone would stop at the NUL and
  // leave it out of the set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error(std::string(what) + " holds a line break or NUL");
  }
  return Error();
}

}  // namespace crontab::tools
