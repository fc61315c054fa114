// A small URI parser for the client's address list: scheme://host[:port][/path].
//
// Only what the client needs: the scheme (lower-cased), the host part
// (host:port, with IPv6 literals in brackets) and the path. Texts that are
// not URIs give an error whose text starts with: parse "<uri>":
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace crontab::rpc {

struct URL {
  std::string Scheme;  // lower case, e.g. "tcp4"
  std::string Host;    // "host:port" as written, e.g. "127.0.0.1:8080" or "[::1]:80"
  std::string Path;    // "/..." or empty
  std::string Opaque;  // the rest of a URI without "//", e.g. "mailto:x" -> "x"
};

[[nodiscard]] Result<URL> ParseURL(std::string_view uri);

}  // namespace crontab::rpc
