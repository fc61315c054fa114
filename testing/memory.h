// The test process's memory, read from /proc/self/status, and whether a
// sanitizer runs it (sanitizers keep freed memory in quarantine, so bounds
// on memory that comes back hold only without them).
#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace crontab::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The value of a line of /proc/self/status given in kB ("VmRSS:", the
// resident memory; "VmHWM:", its peak), in bytes; 0 when absent.
inline std::size_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

inline std::size_t ResidentBytes() { return StatusBytes("VmRSS:"); }

}  // namespace crontab::testing
