// Host names and addresses: the machine's host name, for lines and marks
// that tell the operator where something ran, and the split of a
// "host:port" address. Pure apart from HostName; callable from any thread.
#pragma once

#include <unistd.h>

#include <string>

namespace crontab::utils {

// gethostname's answer; empty when it fails.
inline std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// Splits "host:port" or "[v6]:port" (the brackets dropped); false when the
// port's colon is missing or a bare IPv6 address lacks its brackets. The
// port is not checked.
inline bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
  port = address.substr(colon + 1);
  return true;
}

}  // namespace crontab::utils
