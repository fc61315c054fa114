// Dynamically typed argument and result lists of a call.
//
// An Arg holds one argument of any type that the serializer can write
// (hprose::Codec<T>). Arg::Ref(&variable) passes a variable by reference: it
// is written from the variable, and a by-reference call (InvokeSettings::ByRef)
// writes the value the server sends back into it. Handlers can look at an
// argument with As<T>() (exact type, as stored).
//
// Results are std::any values: a result read into a declared type holds that
// type (see ResultType), an undeclared one holds an hprose::Value, and the
// serialized / raw result modes give std::string bytes.
//
// Thread-safety: Args and ResultTypes are immutable after construction and
// may be shared; a Ref argument's target is written by the call that
// received it.
//
// Example:
//   Args args{Arg(int64_t{10086}), Arg(std::vector<int>{258})};
//   settings.ResultTypes = {ResultTypeOf<std::map<int, int64_t>>()};
//   CallResult r = client.Invoke("GetProp", args, &settings);
//   auto* props = std::any_cast<std::map<int, int64_t>>(&r.results[0]);
#pragma once

#include <any>
#include <concepts>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "gsdkclient/hprose/io/codec.h"
#include "utils/error.h"

namespace crontab::rpc {

using Results = std::vector<std::any>;

// A result type: reads one value into a new value of the type, or gives its
// zero value.
struct ResultType {
  const std::type_info& type;
  // Reads the next value; throws hprose::DecodeError on bad input.
  void (*read)(hprose::Reader& r, std::any& out);
  std::any (*zero)();
};

template <typename T>
const ResultType* ResultTypeOf() {
  static const ResultType kType{
      typeid(T),
      [](hprose::Reader& r, std::any& out) {
        T value{};
        hprose::Codec<T>::Read(r, value);
        out = std::move(value);
      },
      []() -> std::any { return T{}; }};
  return &kType;
}

class Arg {
 public:
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Arg>)
  Arg(T&& value)  // NOLINT: implicit, so that argument lists read naturally
      : value_(Storage<T>(std::forward<T>(value))), ops_(&ValueOps<Storage<T>>::kOps) {}

  // A by-reference argument: written from *target; receives the value sent
  // back by a by-reference call. REQUIRES: target outlives the call.
  template <typename T>
  static Arg Ref(T* target) {
    Arg a;
    a.value_ = target;
    a.ops_ = &RefOps<T>::kOps;
    return a;
  }

  // The argument's value when it is (or refers to) a T, else nullptr.
  template <typename T>
  const T* As() const {
    if (ops_ == nullptr) return nullptr;
    if (ops_->by_ref) {
      T* const* p = std::any_cast<T*>(&value_);
      return p != nullptr ? *p : nullptr;
    }
    return std::any_cast<T>(&value_);
  }

  // Throws nothing itself; the serializer's writers do not fail.
  void Encode(hprose::Writer& w) const { ops_->encode(w, value_); }
  // Reads the next value into the referenced variable (or skips it for a
  // by-value argument). Throws hprose::DecodeError on bad input.
  void ReadBack(hprose::Reader& r) const { ops_->read_back(r, value_); }

 private:
  struct Ops {
    bool by_ref;
    void (*encode)(hprose::Writer&, const std::any&);
    void (*read_back)(hprose::Reader&, const std::any&);
  };

  // Texts given as literals are stored as std::string.
  template <typename T>
  using Storage = std::conditional_t<std::is_convertible_v<std::decay_t<T>, const char*> &&
                                         !std::is_same_v<std::decay_t<T>, std::nullptr_t>,
                                     std::string, std::decay_t<T>>;
  template <typename T>
  struct ValueOps {
    static constexpr Ops kOps{
        false,
        [](hprose::Writer& w, const std::any& v) { hprose::Codec<T>::Write(w, *std::any_cast<T>(&v)); },
        [](hprose::Reader& r, const std::any&) { r.DecodeSkip(); }};
  };
  template <typename T>
  struct RefOps {
    static constexpr Ops kOps{
        true,
        [](hprose::Writer& w, const std::any& v) { hprose::Codec<T>::Write(w, **std::any_cast<T*>(&v)); },
        [](hprose::Reader& r, const std::any& v) { hprose::Codec<T>::Read(r, **std::any_cast<T*>(&v)); }};
  };

  Arg() = default;

  std::any value_;
  const Ops* ops_ = nullptr;
};

using Args = std::vector<Arg>;

}  // namespace crontab::rpc
