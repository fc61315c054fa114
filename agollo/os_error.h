// OsError: the error of a failed file operation, from errno, in the form
// "<op> <file>: <reason>" with the reason's first letter in lower case
// ("open .demo_default: no such file or directory").
//
// Thread-safety: reads the calling thread's errno; call it right after the
// failed operation.
#pragma once

#include <string>

#include "utils/error.h"

namespace crontab::agollo {

Error OsError(const std::string& op, const std::string& file);

}  // namespace crontab::agollo
