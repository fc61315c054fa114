// Value: the tree a namespace's configuration becomes before it is decoded
// into a record: mappings, lists and typed scalars, as YAML and JSON have them.
//
// A Value is a plain value type; copies are deep. Not safe for concurrent
// modification, safe for concurrent reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace crontab::agollo {

struct Member;

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<Member>;  // in document order; keys unique

  Value() = default;                             // null
  Value(bool b) : v_(b) {}                       // NOLINT
  Value(int64_t i) : v_(i) {}                    // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                     // NOLINT
  Value(std::string s) : v_(std::move(s)) {}     // NOLINT
  Value(const char* s) : v_(std::string(s)) {}   // NOLINT
  Value(List l) : v_(std::move(l)) {}            // NOLINT
  Value(Map m) : v_(std::move(m)) {}             // NOLINT

  bool IsNull() const { return v_.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  Map* AsMap() { return std::get_if<Map>(&v_); }

  // The kind's name as decoding errors print it: "null", "bool", "int",
  // "float", "string", "list" or "map".
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace crontab::agollo
