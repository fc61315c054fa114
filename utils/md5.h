// MD5 digests as text.
//
// Pure; may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace crontab::utils {

// The MD5 digest (RFC 1321) of the bytes of `text` as 32 lower-case
// hexadecimal digits. Never fails.
std::string Md5Sum(std::string_view text);

}  // namespace crontab::utils
