// JSON decoding into a caller's target (record, map, list), through
// nlohmann/json. Include from .cpp files only: the header is heavy.
//
// The target type must be readable by nlohmann's get_to: standard containers
// and scalars are; a record needs a from_json(const nlohmann::json&, T&) that
// ADL finds. A from_json that assigns member by member leaves the target as
// far as it was filled when a later member fails.
//
// Example:
//   std::map<std::string, int> m;
//   if (utils::JsonDecode(text, m) == nullptr) return;   // line on stderr
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace crontab::utils {

// Decodes the JSON document `str` into `target`; the result is &target, or
// the decoder's error (syntax or type).
template <typename T>
Result<T*> JsonDecodeWithError(std::string_view str, T& target) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(str);
    doc.get_to(target);
    return &target;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

// As above; on failure writes JsonDecode's error line (utils/json.h) to
// standard error and returns nullptr.
template <typename T>
T* JsonDecode(std::string_view str, T& target) {
  Result<T*> r = JsonDecodeWithError(str, target);
  if (!r.ok()) {
    internal::WriteJsonDecodeError(str, r.error());
    return nullptr;
  }
  return *r;
}

}  // namespace crontab::utils
