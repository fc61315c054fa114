// The record decoder: fills a C++ record from a Value tree by a chosen tag name.
//
// Each record type describes its fields once, in a table: the field's name,
// the member it fills, and its key per tag name. The table is published by
// specialising RecordFields<R>:
//
//   template <>
//   struct RecordFields<EntityMysql> {
//     static const FieldTable<EntityMysql>& Get();
//   };
//   const FieldTable<EntityMysql>& RecordFields<EntityMysql>::Get() {
//     static const FieldTable<EntityMysql> table{
//         {"Addr", &EntityMysql::Addr, {{"yaml", "addr"}}},
//         {"Username", &EntityMysql::Username, {{"yaml", "user"}}},
//     };
//     return table;
//   }
//
// Rules of DecodeRecord (input, record, tag):
// - a field's key is its key under `tag`, or, when it has none for that tag,
//   its field name; a mapping key matches a field exactly first, then without
//   regard to letter case;
// - mapping keys that match no field are ignored; fields without a key, and
//   fields whose value is null, keep their value;
// - nested mappings fill nested records, std::optional sections (made when
//   absent), and std::map<std::string, T>; lists fill std::vector<T>;
// - values are not converted between kinds: a text fills only a text field,
//   a truth value only a bool; an integer fills integer and floating fields,
//   a float with no fractional part fills an integer field;
// - every mismatch is collected; the result names each failing field by its
//   key path and the kinds involved, never the value itself (values may be
//   secrets). The record may be partly filled when an error is returned.
//
// Thread-safety: tables are immutable after their first use; decoding is
// re-entrant.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agollo/value.h"
#include "utils/error.h"

namespace crontab::agollo {

template <class R>
struct RecordFields;  // specialise with `static const FieldTable<R>& Get();`

template <class T>
concept DescribedRecord = requires {
  RecordFields<T>::Get();
};

// Collects the mismatches of one decoding.
class DecodeErrors {
 public:
  void Mismatch(const std::string& path, std::string_view want, const Value& got);
  Error ToError() const;  // empty Error when there were none

 private:
  std::vector<std::string> errors_;
};

struct DecodeContext {
  std::string_view tag;
  DecodeErrors errors;
};

// "a.b" from "a" and "b"; just "b" at the root.
std::string JoinPath(const std::string& parent, std::string_view key);

// The member of `map` that `key` names: exact match first, then the first
// member equal without regard to ASCII letter case; nullptr when none.
const Value* FindKey(const Value::Map& map, std::string_view key);

template <class T>
void DecodeInto(T& out, const Value& in, DecodeContext& ctx, const std::string& path);

// One row of a record's table.
template <class R>
struct Field {
  using Tags = std::vector<std::pair<std::string, std::string>>;  // tag name -> key

  template <class M>
  Field(std::string field_name, M R::*member, Tags field_tags = {})
      : name(std::move(field_name)),
        tags(std::move(field_tags)),
        decode([member](R& r, const Value& v, DecodeContext& ctx, const std::string& path) {
          DecodeInto(r.*member, v, ctx, path);
        }) {}

  // The key this field answers to under `tag`.
  std::string_view KeyFor(std::string_view tag) const {
    for (const auto& [t, key] : tags) {
      if (t == tag) return key;
    }
    return name;
  }

  std::string name;
  Tags tags;
  std::function<void(R&, const Value&, DecodeContext&, const std::string&)> decode;
};

template <class R>
using FieldTable = std::vector<Field<R>>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// True when `f` is a whole number within the range of int64_t (so that
// converting it is defined).
inline bool IntegralInt64(double f) {
  return f >= -9223372036854775808.0 && f < 9223372036854775808.0 && f == std::trunc(f);
}

template <class T>
void DecodeInto(T& out, const Value& in, DecodeContext& ctx, const std::string& path) {
  if (in.IsNull()) return;  // a null keeps the field's value
  if constexpr (std::is_same_v<T, Value>) {
    out = in;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = in.AsString()) {
      out = *s;
    } else {
      ctx.errors.Mismatch(path, "string", in);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = in.AsBool()) {
      out = *b;
    } else {
      ctx.errors.Mismatch(path, "bool", in);
    }
  } else if constexpr (std::is_integral_v<T>) {
    const auto* i = in.AsInt();
    const auto* f = in.AsFloat();
    if (i != nullptr && std::in_range<T>(*i)) {
      out = static_cast<T>(*i);
    } else if (f != nullptr && IntegralInt64(*f) && std::in_range<T>(static_cast<int64_t>(*f))) {
      out = static_cast<T>(static_cast<int64_t>(*f));
    } else {
      ctx.errors.Mismatch(path, "int", in);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto* f = in.AsFloat()) {
      out = static_cast<T>(*f);
    } else if (const auto* i = in.AsInt()) {
      out = static_cast<T>(*i);
    } else {
      ctx.errors.Mismatch(path, "float", in);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    DecodeInto(*out, in, ctx, path);
  } else if constexpr (IsVector<T>::value) {
    const auto* list = in.AsList();
    if (list == nullptr) {
      ctx.errors.Mismatch(path, "list", in);
      return;
    }
    T fresh(list->size());
    for (size_t n = 0; n < list->size(); ++n) {
      DecodeInto(fresh[n], (*list)[n], ctx, path + "[" + std::to_string(n) + "]");
    }
    out = std::move(fresh);
  } else if constexpr (IsStringMap<T>::value) {
    const auto* map = in.AsMap();
    if (map == nullptr) {
      ctx.errors.Mismatch(path, "map", in);
      return;
    }
    for (const auto& m : *map) DecodeInto(out[m.key], m.value, ctx, JoinPath(path, m.key));
  } else if constexpr (DescribedRecord<T>) {
    const auto* map = in.AsMap();
    if (map == nullptr) {
      ctx.errors.Mismatch(path, "map", in);
      return;
    }
    for (const auto& field : RecordFields<T>::Get()) {
      const std::string_view key = field.KeyFor(ctx.tag);
      if (const Value* v = FindKey(*map, key)) field.decode(out, *v, ctx, JoinPath(path, key));
    }
  } else {
    static_assert(DescribedRecord<T>, "no RecordFields<T> table for this record type");
  }
}

// Decodes `in` into `record` under the rules above; `tag` chooses the keys.
template <class R>
Error DecodeRecord(const Value& in, R& record, std::string_view tag) {
  DecodeContext ctx{tag, {}};
  DecodeInto(record, in, ctx, "");
  return ctx.errors.ToError();
}

}  // namespace crontab::agollo
