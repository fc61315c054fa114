// JSON decoding into a generic value.
//
// JsonValue is the generic form of a JSON document: null, a truth value, a
// number (always a double, as JSON numbers have no integer kind), a text, a
// list or a map from text to value. It is a plain value type.
//
// Decoding into a caller's own record, map or list is in
// utils/json_decode.h, which brings in nlohmann/json; include that one only
// from .cpp files.
//
// Thread-safety: the functions keep no state; they may run on any thread.
// JsonDecode's error line is written to standard error in one piece.
//
// Example:
//   utils::JsonValue v = utils::JsonDecode(R"({"uid": 7})");
//   const utils::JsonValue* uid = v.Find("uid");
//   if (uid != nullptr && uid->Get<double>() != nullptr) use(*uid->Get<double>());
//
// Documents nested deeper than 1000 levels are refused with an error.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace crontab::utils {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Variant = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

  JsonValue() = default;                            // null
  JsonValue(std::nullptr_t) {}                      // NOLINT
  JsonValue(bool b) : v_(b) {}                      // NOLINT
  JsonValue(double d) : v_(d) {}                    // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}    // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}          // NOLINT
  JsonValue(Object o) : v_(std::move(o)) {}         // NOLINT

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The value as T (one of the Variant's kinds), or nullptr for another kind.
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  // Member `key` of an object; nullptr when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  const Variant& variant() const { return v_; }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

// Decodes the JSON document `str` (RFC 8259) into its generic value. On
// failure the result is the decoder's error.
Result<JsonValue> JsonDecodeWithError(std::string_view str);

// As JsonDecodeWithError, but on failure writes the line
//   "YYYY/MM/DD hh:mm:ss Json Decode[<str>] Error:<error text>"
// (local date and time) to standard error and returns a null value.
JsonValue JsonDecode(std::string_view str);

namespace internal {
// Writes JsonDecode's error line for `str` and `err`.
void WriteJsonDecodeError(std::string_view str, const Error& err);
}  // namespace internal

}  // namespace crontab::utils
