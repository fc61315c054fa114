// Value: the tree a namespace's configuration becomes before it is decoded
// into a record: mappings, lists and typed scalars, as YAML and JSON have them.
//
// A Value is a plain value type; copies are deep. Not safe for concurrent
// modification, safe for concurrent reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace crontab::agollo {

struct Member;

// Holds a mapping's members behind a pointer, so that Value can contain
// mappings of Values. Copies are deep.
class MapBox {
 public:
  MapBox();
  explicit MapBox(std::vector<Member> members);
  MapBox(const MapBox& other);
  MapBox(MapBox&& other) noexcept;
  MapBox& operator=(const MapBox& other);
  MapBox& operator=(MapBox&& other) noexcept;
  ~MapBox();

  const std::vector<Member>& get() const;
  std::vector<Member>& get();

  friend bool operator==(const MapBox& a, const MapBox& b);

 private:
  std::unique_ptr<std::vector<Member>> p_;
};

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
  Value(Map m);                                  // NOLINT

  bool IsNull() const { return v_.index() == 0; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const;
  Map* AsMap();

  // The kind's name as decoding errors print it: "null", "bool", "int",
  // "float", "string", "list" or "map".
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, MapBox> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline bool operator==(const Member& a, const Member& b) {
  return a.key == b.key && a.value == b.value;
}

inline MapBox::MapBox() : p_(std::make_unique<std::vector<Member>>()) {}
inline MapBox::MapBox(std::vector<Member> members)
    : p_(std::make_unique<std::vector<Member>>(std::move(members))) {}
inline MapBox::MapBox(const MapBox& other)
    : p_(std::make_unique<std::vector<Member>>(other.get())) {}
inline MapBox::MapBox(MapBox&& other) noexcept = default;
inline MapBox& MapBox::operator=(const MapBox& other) {
  if (this != &other) p_ = std::make_unique<std::vector<Member>>(other.get());
  return *this;
}
inline MapBox& MapBox::operator=(MapBox&& other) noexcept = default;
inline MapBox::~MapBox() = default;
inline const std::vector<Member>& MapBox::get() const {
  static const std::vector<Member> empty;
  return p_ ? *p_ : empty;
}
inline std::vector<Member>& MapBox::get() {
  if (!p_) p_ = std::make_unique<std::vector<Member>>();
  return *p_;
}

inline Value::Value(Map m) : v_(MapBox(std::move(m))) {}
inline const Value::Map* Value::AsMap() const {
  const auto* b = std::get_if<MapBox>(&v_);
  return b ? &b->get() : nullptr;
}
inline Value::Map* Value::AsMap() {
  auto* b = std::get_if<MapBox>(&v_);
  return b ? &b->get() : nullptr;
}

inline bool operator==(const MapBox& a, const MapBox& b) { return a.get() == b.get(); }
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace crontab::agollo
