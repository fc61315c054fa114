// What the client hands to a change listener: the changed keys of one
// namespace with their old and new values. Plain values; safe to copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace crontab::agollo {

using ChangeType = int64_t;
inline constexpr ChangeType ADD = 0;
inline constexpr ChangeType MODIFY = 1;
inline constexpr ChangeType DELETE = 2;

// "ADD", "MODIFY", "DELETE", or "UNKNOW" for any other value.
std::string_view String(ChangeType t);

// An added key has only NewValue, a deleted key only OldValue.
struct Change {
  std::string OldValue;
  std::string NewValue;
  agollo::ChangeType ChangeType = ADD;
  bool operator==(const Change&) const = default;
};

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
  bool operator==(const ChangeEvent&) const = default;
};

}  // namespace crontab::agollo
