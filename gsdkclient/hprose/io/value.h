// Value: a dynamically typed Hprose value, for arguments and results whose
// type is only known at run time ("any" parameters, surplus results, the
// values kept by the RPC context).
//
// A Value is a plain value type: copying it copies the whole tree, and two
// Values compare equal when their kinds and contents are equal (maps and
// objects compare in order). It is not synchronised: share it between threads
// only for reading.
//
// Example:
//
//   Value v = Value::MakeMap({{Value(258), Value(3000)}});
//   if (const Value* n = v.Find(Value(258))) {
//     std::optional<int64_t> count = n->ToInt64();   // 3000
//   }
//   Value user = Value::MakeList({Value(10086), Value("token")});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace crontab::hprose {

// Raw bytes (the wire's `b` values). std::string stands for text.
using Bytes = std::vector<std::uint8_t>;

// A calendar value as the wire carries it: a date-time, a date only or a
// time only, either in UTC or in an unspecified local zone. No zone
// arithmetic is done here.
struct DateTime {
  enum class Kind : std::uint8_t { kDateTime, kDate, kTime };

  Kind kind = Kind::kDateTime;
  int year = 1970;     // 0..9999 (ignored for kTime)
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;        // 0..23 (ignored for kDate)
  int minute = 0;      // 0..59
  int second = 0;      // 0..60
  int nanosecond = 0;  // 0..999'999'999
  bool utc = true;     // `Z` on the wire; false: `;` (local time)

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;

// An object of a named class: field names and values in the class's order.
struct Object {
  std::string class_name;
  std::vector<std::string> field_names;
  std::vector<Value> field_values;  // same length as field_names

  // The value of the named field, or nullptr.
  const Value* Field(std::string_view name) const;
  friend bool operator==(const Object&, const Object&);
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kInt,   // signed 64-bit
    kUint,  // unsigned 64-bit above the signed range (read from the wire)
    kDouble,
    kText,  // UTF-8 text
    kBytes,
    kDateTime,
    kList,
    kMap,  // keys of any kind, in wire order
    kObject,
  };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else if (static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}               // NOLINT
  Value(DateTime t) : v_(t) {}                       // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Map m) : v_(std::move(m)) {}                 // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  static Value MakeList(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value MakeMap(std::initializer_list<std::pair<Value, Value>> entries) {
    return Value(Map(entries));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The stored alternative, or nullptr when the value holds another kind.
  // T is one of bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
  // DateTime, List, Map, Object.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // Numeric views: an integer of either sign that fits, or a double that
  // holds an integral value in range (ToInt64/ToUint64); any number
  // (ToDouble). Nothing for other kinds.
  std::optional<std::int64_t> ToInt64() const;
  std::optional<std::uint64_t> ToUint64() const;
  std::optional<double> ToDouble() const;

  // Map lookup (first entry whose key equals `key`); nullptr when this is not
  // a map or the key is absent. The text overload matches text keys only.
  const Value* Find(const Value& key) const;
  const Value* Find(std::string_view text_key) const;
  const Value* Find(const char* text_key) const { return Find(std::string_view(text_key)); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
               DateTime, List, Map, Object>
      v_;
};

// A short readable rendering for logs and test failures (not JSON).
std::string DebugString(const Value& v);

}  // namespace crontab::hprose
