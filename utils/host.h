// The machine's host name, for lines and marks that tell the operator where
// something ran. Callable from any thread.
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

}  // namespace crontab::utils
