/*
 * Implements the parts of a dynamic value that need its full type: numeric conversion, lookup,
 * comparison and a readable rendering. Conversions and lookups test which alternative is stored
 * and answer a mismatch with an empty optional or a null pointer instead of throwing. Pointers
 * from lookups refer into the searched container, so they last only while it is alive and
 * unmodified. Rendering recurses over nested values, appending to one shared string.
 */
#include "gsdkclient/hprose/io/value.h"

#include <cmath>
#include <limits>

#include "gsdkclient/hprose/io/text_internal.h"

namespace crontab::hprose {

using internal::AppendNumber;

// The scan stops at the shorter vector, so a name that has no value counts as absent. With
// duplicate names the first one wins.
const Value* Object::Field(std::string_view name) const {
  for (std::size_t i = 0; i < field_names.size() && i < field_values.size(); ++i) {
    if (field_names[i] == name) return &field_values[i];
  }
  return nullptr;
}

bool operator==(const Object& a, const Object& b) {
  return a.class_name == b.class_name && a.field_names == b.field_names &&
         a.field_values == b.field_values;
}

// The constructors store the unsigned alternative only for numbers above INT64_MAX, so it needs no
// case here and ends as nullopt.
std::optional<std::int64_t> Value::ToInt64() const {
  if (const auto* i = get_if<std::int64_t>()) return *i;
  if (const auto* d = get_if<double>()) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // The checks above must come before this cast, since converting an out-of-range double is
      // undefined behaviour. NaN fails the trunc comparison because it never equals itself;
      // infinities pass it and are stopped by the bounds.
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::ToUint64() const {
  if (const auto* u = get_if<std::uint64_t>()) return *u;
  if (const auto* i = get_if<std::int64_t>()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* d = get_if<double>()) {
    // The upper bound is 2^64, which a double holds exactly. 9.3e18 passes here although ToInt64
    // refuses it, and -0.0 passes as 0.
    if (std::trunc(*d) == *d && *d >= 0 && *d < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(*d);
    }
  }
  return std::nullopt;
}

// Large integers may be rounded: 2^53 + 1 has no exact double.
std::optional<double> Value::ToDouble() const {
  if (const auto* d = get_if<double>()) return *d;
  if (const auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* u = get_if<std::uint64_t>()) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::Find(const Value& key) const {
  if (const Map* m = get_if<Map>()) {
    for (const auto& [k, v] : *m) {
      // Equality includes the kind, so an entry keyed by the integer 4 is not found with the
      // double 4.0.
      if (k == key) return &v;
    }
  }
  return nullptr;
}

const Value* Value::Find(std::string_view text_key) const {
  if (const Map* m = get_if<Map>()) {
    for (const auto& [k, v] : *m) {
      const std::string* t = k.get_if<std::string>();
      if (t != nullptr && *t == text_key) return &v;
    }
  }
  return nullptr;
}

namespace {

void AppendDebug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += *v.get_if<bool>() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      AppendNumber(out, *v.get_if<std::int64_t>());
      return;
    case Value::Kind::kUint:
      AppendNumber(out, *v.get_if<std::uint64_t>());
      return;
    case Value::Kind::kDouble:
      AppendNumber(out, *v.get_if<double>());
      return;
    case Value::Kind::kText:
      out += '"';
      out += *v.get_if<std::string>();
      out += '"';
      return;
    case Value::Kind::kBytes:
      out += "bytes(";
      AppendNumber(out, v.get_if<Bytes>()->size());
      out += ')';
      return;
    case Value::Kind::kDateTime: {
      const DateTime& t = *v.get_if<DateTime>();
      out += "datetime(";
      // All seven numbers are printed whatever t.kind is. The space after the last one separates
      // it from the zone, as in "datetime(1970 1 1 0 0 0 0 UTC)".
      for (int n : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond}) {
        AppendNumber(out, n);
        out += ' ';
      }
      out += t.utc ? "UTC)" : "local)";
      return;
    }
    case Value::Kind::kList: {
      out += '[';
      // Empty until the first item is out, so commas appear only between items and an empty list
      // gives "[]".
      const char* sep = "";
      for (const Value& item : *v.get_if<Value::List>()) {
        out += sep;
        AppendDebug(out, item);
        sep = ", ";
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      const char* sep = "";
      for (const auto& [key, value] : *v.get_if<Value::Map>()) {
        out += sep;
        AppendDebug(out, key);
        out += ": ";
        AppendDebug(out, value);
        sep = ", ";
      }
      out += '}';
      return;
    }
    case Value::Kind::kObject: {
      const Object& o = *v.get_if<Object>();
      out += o.class_name;
      out += '{';
      for (std::size_t i = 0; i < o.field_names.size() && i < o.field_values.size(); ++i) {
        if (i > 0) out += ", ";
        out += o.field_names[i];
        out += ": ";
        AppendDebug(out, o.field_values[i]);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

}  // namespace crontab::hprose
