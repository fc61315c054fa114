/*
 * Builds the one-line text that names a database and reads such a text back into ConnSettings.
 * FormatDSN joins its parts without escaping them, while ParseDSN cuts the text at its separators
 * and hands each key=value pair to ApplyParam, which undoes the URL escaping before it interprets
 * the value. Settings start at their defaults and are overwritten by what the text holds. Parsing
 * ends at the first problem and returns an error instead of partly filled settings.
 */
#include "pkg/db/dsn.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace crontab::db {
namespace {

// Returns -1 for a character that is no hex digit, so callers test the sign; 'b' and 'B' both give
// 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<bool> ParseBool(std::string_view key, std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return Error(ErrorCode::kInvalidInput,
               "invalid bool value for " + std::string(key) + ": " + std::string(v));
}

// A duration such as 1h, 1m30s, 500ms, 2.5s, rounded up to whole seconds.
Result<int> ParseSeconds(std::string_view key, std::string_view v) {
  const Error bad("invalid duration for " + std::string(key) + ": " + std::string(v));
  // A bare 0 is accepted without a unit; in the loop its empty unit would be refused, as it is for
  // "15".
  if (v == "0") return 0;
  double total = 0;
  size_t i = 0;
  if (v.empty()) return bad;
  // Each turn reads one number and its unit and adds them up: "1m30s" gives 60, then 30, so 90.
  while (i < v.size()) {
    const size_t start = i;
    while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i;
    if (i == start) return bad;
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    const double n = std::strtod(std::string(v.substr(start, i - start)).c_str(), nullptr);
    const size_t ustart = i;
    while (i < v.size() && !((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i;
    const std::string_view unit = v.substr(ustart, i - ustart);
    double scale = 0;
    if (unit == "h") scale = 3600;
    else if (unit == "m") scale = 60;
    else if (unit == "s") scale = 1;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us" || unit == "µs") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else return bad;
    total += n * scale;
  }
  // This check must come before the cast, since converting a double beyond the range of int is
  // undefined.
  if (total > 1e6) return bad;
  // The cast drops the fraction and the next line adds one if there was any: 1500ms is 1.5, cut to
  // 1, then 2. A short limit such as 500ms becomes 1, not the 0 that ApplyParam would replace with
  // the default.
  int secs = static_cast<int>(total);
  if (secs < total) ++secs;
  return secs;
}

// Applies one parameter to s; an empty Error means success. Only the value is unescaped, the key
// is compared as written. A key given twice keeps its last value.
Error ApplyParam(ConnSettings& s, std::string_view key, std::string_view raw) {
  auto value = QueryUnescape(raw);
  if (!value.ok()) {
    return Error(ErrorCode::kInvalidInput,
                 "invalid value for " + std::string(key) + ": " + value.error().text());
  }
  const std::string& v = *value;
  if (key == "parseTime") {
    auto b = ParseBool(key, v);
    if (!b.ok()) return b.error();
    s.parse_time = *b;
  } else if (key == "loc") {
    // An unknown zone name makes locate_zone throw, so the exception is turned into an error here
    // and does not leave the parser.
    try {
      s.loc = v == "Local" ? std::string(date::current_zone()->name())
                           : std::string(date::locate_zone(v)->name());
    } catch (const std::exception&) {
      return Error(ErrorCode::kInvalidInput, "unknown time zone " + v);
    }
  } else if (key == "charset") {
    // The driver's form allows a list of fallbacks; the first one is used.
    const std::string first = v.substr(0, v.find(','));
    for (char c : first) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        return Error(ErrorCode::kInvalidInput, "invalid charset " + v);
      }
    }
    // An empty name passes the loop above untested; ",utf8" ends here.
    if (first.empty()) return Error(ErrorCode::kInvalidInput, "invalid charset " + v);
    s.charset = first;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto secs = ParseSeconds(key, v);
    if (!secs.ok()) return secs.error();
    const std::chrono::seconds fallback = key == "timeout"       ? kDefaultConnectTimeout
                                          : key == "readTimeout" ? kDefaultReadTimeout
                                                                 : kDefaultWriteTimeout;
    (key == "timeout" ? s.connect_timeout_s
                      : key == "readTimeout" ? s.read_timeout_s : s.write_timeout_s) =
        *secs > 0 ? *secs : static_cast<int>(fallback.count());
  } else {
    return Error(ErrorCode::kInvalidInput, "unsupported data source parameter " + std::string(key));
  }
  return Error();
}

}  // namespace

// Values must arrive already escaped: a raw '&' in one would be read back as the start of the next
// parameter. The map is walked in key order, so equal settings give equal text.
std::string FormatDSN(std::string_view user, std::string_view password, std::string_view addr,
                      std::string_view db, const std::map<std::string, std::string>& params) {
  std::string dsn = fmt::format("{}:{}@tcp({})/{}", user, password, addr, db);
  bool first = true;
  for (const auto& [k, v] : params) {
    dsn += first ? '?' : '&';
    dsn += k + "=" + v;
    first = false;
  }
  return dsn;
}

Result<ConnSettings> ParseDSN(std::string_view dsn) {
  // user ends at the first ':'; the password runs to the last "@tcp(", so
  // it may itself hold ':', '@', '/' or '?'.
  const size_t colon = dsn.find(':');
  const size_t at = dsn.rfind("@tcp(");
  // In "u@tcp(h:1)/d" the first colon lies inside the address, so at < colon refuses it; otherwise
  // the password length below would wrap around.
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
    return Error(ErrorCode::kInvalidInput,
                 "invalid data source name: expected user:password@tcp(address)/database");
  }
  ConnSettings s;
  s.user = std::string(dsn.substr(0, colon));
  s.password = std::string(dsn.substr(colon + 1, at - colon - 1));
  const size_t addr_begin = at + 5;
  const size_t close = dsn.find(')', addr_begin);
  // Besides the shape, this ensures that close + 2 is at most the text's length, so the substr for
  // the database part cannot throw.
  if (close == std::string_view::npos || close + 1 >= dsn.size() || dsn[close + 1] != '/') {
    return Error(ErrorCode::kInvalidInput,
                 "invalid data source name: expected tcp(address)/database");
  }
  const std::string_view addr = dsn.substr(addr_begin, close - addr_begin);
  if (!addr.empty()) {
    const size_t pc = addr.rfind(':');
    // A fully bracketed address such as "[::1]" has colons but no port. "[::1]:3310" ends in a
    // digit, so it is split at its last colon.
    if (pc == std::string_view::npos || (addr.front() == '[' && addr.back() == ']')) {
      s.host = std::string(addr);
    } else {
      s.host = std::string(addr.substr(0, pc));
      const std::string port(addr.substr(pc + 1));
      char* end = nullptr;
      const long p = std::strtol(port.c_str(), &end, 10);
      // The end pointer catches trailing characters, as in "33x"; a number too large for long
      // comes back as LONG_MAX and fails the upper limit.
      if (port.empty() || *end != '\0' || p <= 0 || p > 65535) {
        return Error(ErrorCode::kInvalidInput, "invalid port in address " + std::string(addr));
      }
      s.port = static_cast<unsigned>(p);
    }
    if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
      s.host = s.host.substr(1, s.host.size() - 2);
    }
    // An address such as ":3307" has a port but no host; it keeps the port and gets the loopback
    // address.
    if (s.host.empty()) s.host = "127.0.0.1";
  }
  std::string_view rest = dsn.substr(close + 2);
  const size_t q = rest.find('?');
  s.db = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = rest.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      const std::string_view kv = params.substr(0, amp);
      // Moving on before kv is examined lets the continue below skip an empty piece, as in
      // "a=1&&b=2", without looping forever.
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      if (kv.empty()) continue;
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos) {
        return Error(ErrorCode::kInvalidInput, "invalid data source parameter " + std::string(kv));
      }
      if (auto err = ApplyParam(s, kv.substr(0, eq), kv.substr(eq + 1)); err) return err;
    }
  }
  return s;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A missing digit counts as a bad one, so "%4" at the end fails without reading past the
      // text.
      const int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(ErrorCode::kInvalidInput, "invalid URL escape " + std::string(s.substr(i, 3)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the '/' character. Bytes are written one at a time, so a
      // multi-byte character is rebuilt from several escapes.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace crontab::db
