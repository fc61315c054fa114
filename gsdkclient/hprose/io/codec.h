// Codec<T>: how a C++ type is written to and read from the Hprose format, and
// Record<T>: the declarative field table that makes a struct an Hprose object.
//
// Include this header to use Writer::Write / Reader::Read generically; it
// includes the writer and the reader.
//
// Built-in codecs: bool; every integer type (range-checked on reading);
// float, double; std::string (read with conversions from numbers, booleans,
// bytes, GUIDs), std::string_view and const char* (write only); Bytes
// (std::vector<std::uint8_t>); DateTime; Value; std::vector<T>;
// std::map<K, V>; std::unordered_map<K, V>; std::optional<T>,
// std::unique_ptr<T>, std::shared_ptr<T> (`n` for absent); records.
//
// A record is a struct with a Record<T> specialisation naming its class and
// its fields (wire name, member pointer), in the class's field order. It is
// written as a class definition (once per writer) and objects, and read from
// an object (fields matched by name: exactly, else ignoring ASCII case;
// unknown fields skipped, missing fields left as they are) or from a map with
// text keys. `n` and `e` read as a default-constructed record.
//
// Example:
//
//   struct DataValue { int64_t Before = 0, Value = 0, After = 0; };
//   template <>
//   struct crontab::hprose::Record<DataValue> {
//     static constexpr std::string_view kName = "DataValue";
//     static constexpr auto kFields = std::make_tuple(
//         Field("before", &DataValue::Before), Field("value", &DataValue::Value),
//         Field("after", &DataValue::After));
//   };
//
//   std::string bytes = hprose::Marshal(std::map<int, DataValue>{{258, {1, 2, 3}}});
//   std::map<int, std::shared_ptr<DataValue>> back;
//   if (Error err = hprose::Unmarshal(bytes, back)) ...
//
// A custom Codec<T> specialisation provides
//   static void Write(Writer& w, const T& v);
//   static void Read(Reader& r, T& out);   // throws DecodeError (see reader.h)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/io/reader.h"
#include "gsdkclient/hprose/io/value.h"
#include "gsdkclient/hprose/io/writer.h"
#include "utils/error.h"
#include "utils/text.h"

namespace crontab::hprose {

template <typename T, typename Enable = void>
struct Codec;  // specialised below and by users

// One field of a record: its name on the wire and the member it maps to.
template <typename T, typename M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
};
template <typename T, typename M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member) {
  return {name, member};
}

// Specialise for each record type: `static constexpr std::string_view kName`
// (the class name) and `static constexpr auto kFields` (a tuple of Field(...)).
template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires {
  { Record<T>::kName } -> std::convertible_to<std::string_view>;
  Record<T>::kFields;
};

namespace internal {

template <typename T>
inline constexpr char kTypeKey = 0;

template <typename T>
struct RecordInfo {
  static constexpr auto& kFields = Record<T>::kFields;
  static constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;

  static constexpr std::array<std::string_view, kCount> Names() {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, kFields);
  }
  static constexpr std::array<std::string_view, kCount> kNames = Names();

  using ReadFn = void (*)(Reader&, T&);
  template <std::size_t I>
  static void ReadField(Reader& r, T& obj) {
    auto& member = obj.*(std::get<I>(kFields).member);
    Codec<std::decay_t<decltype(member)>>::Read(r, member);
  }
  template <std::size_t... I>
  static constexpr std::array<ReadFn, kCount> Readers(std::index_sequence<I...>) {
    return {&ReadField<I>...};
  }
  static constexpr std::array<ReadFn, kCount> kReaders =
      Readers(std::make_index_sequence<kCount>());

  // Whether a class's wire fields are this record's fields in its own order
  // (the class a writer of this record defines), so that they can be read
  // one after the other without looking each up.
  static bool InOrder(std::span<const int> mapping) {
    if (mapping.size() != kCount) return false;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (mapping[i] != static_cast<int>(i)) return false;
    }
    return true;
  }
  static void ReadInOrder(Reader& r, T& obj) {
    std::apply(
        [&](const auto&... f) {
          (Codec<std::decay_t<decltype(obj.*(f.member))>>::Read(r, obj.*(f.member)), ...);
        },
        kFields);
  }

  static int Find(std::string_view name) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (utils::EqualFold(kNames[i], name)) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace internal

// ---- Scalars ----

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.WriteBool(v); }
  static void Read(Reader& r, bool& out) { out = r.DecodeBool(); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.WriteInt(v);
    } else {
      w.WriteUint(v);
    }
  }
  static void Read(Reader& r, T& out) { out = r.template DecodeInteger<T>(); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(Writer& w, T v) { w.WriteDouble(static_cast<double>(v)); }
  static void Read(Reader& r, T& out) { out = static_cast<T>(r.DecodeDouble()); }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.WriteString(v); }
  static void Read(Reader& r, std::string& out) { r.DecodeString(out); }
};

template <>
struct Codec<std::string_view> {
  static void Write(Writer& w, std::string_view v) { w.WriteString(v); }
};

template <>
struct Codec<const char*> {
  static void Write(Writer& w, const char* v) {
    if (v == nullptr) {
      w.WriteNull();
    } else {
      w.WriteString(v);
    }
  }
};

template <>
struct Codec<Bytes> {
  static void Write(Writer& w, const Bytes& v) { w.WriteBytes(v); }
  static void Read(Reader& r, Bytes& out) { r.DecodeBytes(out); }
};

template <>
struct Codec<DateTime> {
  static void Write(Writer& w, const DateTime& v) { w.WriteDateTime(v); }
  static void Read(Reader& r, DateTime& out) { r.DecodeDateTime(out); }
};

template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v) { w.WriteValue(v); }
  static void Read(Reader& r, Value& out) { r.DecodeValue(out); }
};

template <>
struct Codec<std::nullptr_t> {
  static void Write(Writer& w, std::nullptr_t) { w.WriteNull(); }
};

// ---- Absent-or-present ----

// Holders of a value that may be absent: absent travels as null. `T` is the
// held type without const.
template <typename Holder, typename T>
struct NullableCodec {
  static void Write(Writer& w, const Holder& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.WriteNull();
    }
  }
  // Consumes a null and resets `out`; false when a value follows.
  static bool ReadNull(Reader& r, Holder& out) {
    if (r.Peek() != 'n') return false;
    r.DecodeTag();
    out.reset();
    return true;
  }
};

template <typename T>
struct Codec<std::optional<T>> : NullableCodec<std::optional<T>, T> {
  static void Read(Reader& r, std::optional<T>& out) {
    if (!Codec::ReadNull(r, out)) Codec<T>::Read(r, out.emplace());
  }
};

template <typename T>
struct Codec<std::unique_ptr<T>> : NullableCodec<std::unique_ptr<T>, T> {
  static void Read(Reader& r, std::unique_ptr<T>& out) {
    if (Codec::ReadNull(r, out)) return;
    out = std::make_unique<T>();
    Codec<T>::Read(r, *out);
  }
};

template <typename T>
struct Codec<std::shared_ptr<T>>
    : NullableCodec<std::shared_ptr<T>, std::remove_const_t<T>> {
  static void Read(Reader& r, std::shared_ptr<T>& out) {
    if (Codec::ReadNull(r, out)) return;
    auto fresh = std::make_shared<std::remove_const_t<T>>();
    Codec<std::remove_const_t<T>>::Read(r, *fresh);
    out = std::move(fresh);
  }
};

// ---- Containers ----

template <typename T, typename A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<std::vector<T, A>, Bytes>>> {
  static void Write(Writer& w, const std::vector<T, A>& v) {
    w.WriteListHeader(v.size());
    for (const auto& item : v) Codec<T>::Write(w, item);
    w.WriteListEnd();
  }
  static void Read(Reader& r, std::vector<T, A>& out) {
    char tag = r.DecodeTag();
    switch (tag) {
      case 'n':
      case 'e':
        out.clear();
        return;
      case 'r':
        r.DecodeReference([&] { Read(r, out); });
        return;
      case 'a': {
        std::size_t n = r.DecodeListCount();
        Reader::Nest nest(r);
        out.clear();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          T item{};
          Codec<T>::Read(r, item);
          out.push_back(std::move(item));
        }
        r.DecodeEnd();
        return;
      }
      default:
        r.Unexpected(tag, "list");
    }
  }
};

namespace internal {

template <typename M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static void Write(Writer& w, const M& m) {
    w.WriteMapHeader(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::Write(w, k);
      Codec<V>::Write(w, v);
    }
    w.WriteMapEnd();
  }
  static void Read(Reader& r, M& out) {
    char tag = r.DecodeTag();
    switch (tag) {
      case 'n':
      case 'e':
        out.clear();
        return;
      case 'r':
        r.DecodeReference([&] { Read(r, out); });
        return;
      case 'm': {
        std::size_t n = r.DecodeMapCount();
        Reader::Nest nest(r);
        out.clear();
        for (std::size_t i = 0; i < n; ++i) {
          K key{};
          Codec<K>::Read(r, key);
          // Keys usually arrive in order: insert at the end in constant time.
          std::size_t before = out.size();
          auto it = out.try_emplace(out.end(), std::move(key));
          if (out.size() == before) it->second = V{};  // a repeated key: the last value wins
          Codec<V>::Read(r, it->second);
        }
        r.DecodeEnd();
        return;
      }
      case 'o':
        if constexpr (std::is_same_v<K, std::string>) {
          // An object read as a map from field name to value.
          std::size_t cls = r.DecodeObjectClass();
          Reader::Nest nest(r);
          r.ChargeClassNames(cls);
          out.clear();
          for (std::size_t i = 0; i < r.ClassFieldCount(cls); ++i) {
            Codec<V>::Read(r, out[std::string(r.ClassFieldName(cls, i))]);
          }
          r.DecodeEnd();
          return;
        }
        r.Unexpected(tag, "map");
      default:
        r.Unexpected(tag, "map");
    }
  }
};

}  // namespace internal

template <typename K, typename V, typename C, typename A>
struct Codec<std::map<K, V, C, A>> : internal::MapCodec<std::map<K, V, C, A>> {};
template <typename K, typename V, typename H, typename E, typename A>
struct Codec<std::unordered_map<K, V, H, E, A>>
    : internal::MapCodec<std::unordered_map<K, V, H, E, A>> {};

// ---- Records ----

template <IsRecord T>
struct Codec<T> {
  using Info = internal::RecordInfo<T>;

  static void Write(Writer& w, const T& v) {
    w.WriteObjectHeader(&internal::kTypeKey<T>, Record<T>::kName, Info::kNames);
    std::apply([&](const auto&... f) { (WriteMember(w, v.*(f.member)), ...); }, Info::kFields);
    w.WriteObjectEnd();
  }
  static void Read(Reader& r, T& out) {
    char tag = r.DecodeTag();
    switch (tag) {
      case 'n':
      case 'e':
        out = T{};
        return;
      case 'r':
        r.DecodeReference([&] { Read(r, out); });
        return;
      case 'o': {
        std::size_t cls = r.DecodeObjectClass();
        Reader::Nest nest(r);
        std::span<const int> mapping = r.FieldMapping(cls, &internal::kTypeKey<T>, &Info::Find);
        if (Info::InOrder(mapping)) {
          Info::ReadInOrder(r, out);
          r.DecodeEnd();
          return;
        }
        for (int field : mapping) {
          if (field < 0) {
            r.DecodeSkip();
          } else {
            Info::kReaders[static_cast<std::size_t>(field)](r, out);
          }
        }
        r.DecodeEnd();
        return;
      }
      case 'm': {
        std::size_t n = r.DecodeMapCount();
        Reader::Nest nest(r);
        for (std::size_t i = 0; i < n; ++i) {
          int field = Info::Find(r.DecodeTextView());
          if (field < 0) {
            r.DecodeSkip();
          } else {
            Info::kReaders[static_cast<std::size_t>(field)](r, out);
          }
        }
        r.DecodeEnd();
        return;
      }
      default:
        r.Unexpected(tag, Record<T>::kName);
    }
  }

 private:
  template <typename M>
  static void WriteMember(Writer& w, const M& m) {
    Codec<M>::Write(w, m);
  }
};

// ---- Writer / Reader entry points ----

template <typename T>
void Writer::Write(const T& v) {
  Codec<std::decay_t<T>>::Write(*this, v);
}

template <typename T>
Error Reader::Read(T& out) {
  return Guard([&] { Codec<T>::Read(*this, out); });
}

// Serializes one value in simple mode.
template <typename T>
std::string Marshal(const T& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

// Reads one value from `data`; bytes after it are an error.
template <typename T>
Error Unmarshal(std::string_view data, T& out) {
  Reader r(data);
  if (Error err = r.Read(out)) return err;
  if (!r.AtEnd())
    return Error("hprose: unexpected data after the value at offset " +
                 std::to_string(r.position()));
  return Error();
}

// Converts an untyped value into T, with the reader's conversions.
template <typename T>
Error FromValue(const Value& v, T& out) {
  return Unmarshal(Marshal(v), out);
}

}  // namespace crontab::hprose
