/*
 * Turns errno into an Error, reading it before any string work that could change it.
 */
#include "agollo/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace crontab::agollo {

Error OsError(const std::string& op, const std::string& file) {
  std::string reason = std::strerror(errno);
  if (!reason.empty()) {
    // std::tolower needs a non-negative argument, hence the cast.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(op + " " + file + ": " + reason);
}

}  // namespace crontab::agollo
