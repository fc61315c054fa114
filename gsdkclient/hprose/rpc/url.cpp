#include "gsdkclient/hprose/rpc/url.h"

#include <cctype>

namespace crontab::rpc {

namespace {

Error ParseError(std::string_view uri, std::string_view why) {
  return Error(ErrorCode::kInvalidInput, "parse \"" + std::string(uri) + "\": " + std::string(why));
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<URL> ParseURL(std::string_view uri) {
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(uri, "net/url: invalid control character in URL");
    }
  }
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return ParseError(uri, "missing protocol scheme");
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(uri[i], i == 0)) {
      return ParseError(uri, "first path segment in URL cannot contain colon");
    }
  }
  URL u;
  u.Scheme.reserve(colon);
  for (size_t i = 0; i < colon; ++i) {
    u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i])));
  }
  std::string_view rest = uri.substr(colon + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t query = rest.find('?');
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  if (rest.substr(0, 2) != "//") {
    u.Opaque = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Path = std::string(rest.substr(slash));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return ParseError(uri, "missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return ParseError(uri, "invalid port \"" + std::string(after) + "\" after host");
    }
  }
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (authority.front() != '[' || port_colon > authority.find(']'))) {
    for (char c : authority.substr(port_colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return ParseError(uri, "invalid port \"" + std::string(authority.substr(port_colon)) +
                                   "\" after host");
      }
    }
  }
  u.Host = std::string(authority);
  return u;
}

}  // namespace crontab::rpc
