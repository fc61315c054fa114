// Piece: one value of a log message, seen through a small type-erased view.
//
// The package-level calls of log.h take values of any printable type. Each
// value becomes a Piece that knows whether it is a text, because a message
// puts a blank between two neighbouring values only when neither is a text:
//
//   Error("fish err:", err)  ->  "fish err:<the error's text>"
//   Info(3, 4)               ->  "3 4"
//   Info("a", "b")           ->  "ab"
//
// Default text forms:
//   texts (std::string, std::string_view, const char*, char)  as they are;
//     a null const char* reads "<nil>"
//   bool                     "true" / "false"
//   integers, enums          decimal (enums by their underlying value)
//   floating point           shortest round-trip digits; exponent form
//                            (1e+06, 1.5e-05) when the decimal exponent is
//                            below -4 or at least 6; +Inf, -Inf, NaN
//   crontab::Error           its text, or "<nil>" for success
//   a type with String()     the result of String()
//   other fmt-formattable    fmt's "{}" form
//   ranges                   [a b c]; ranges of pairs (maps) map[k:v k2:v2]
//   pointers                 the address in hex
//
// A Piece refers to the value it was made from without copying it, so it must
// not outlive the full expression of the logging call (the calls in log.h
// guarantee that). Pieces are cheap to make: no allocation, no formatting
// until a line is actually written.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "utils/error.h"

namespace crontab::log {

class Piece {
 public:
  enum class Kind : std::uint8_t { kText, kInt, kUint, kDouble, kBool, kOther };
  using AppendFn = void (*)(const void* value, std::string& out);

  static Piece Text(std::string_view s) noexcept {
    Piece p(Kind::kText);
    p.text_ = s;
    return p;
  }
  static Piece Int(std::int64_t v) noexcept {
    Piece p(Kind::kInt);
    p.i_ = v;
    return p;
  }
  static Piece Uint(std::uint64_t v) noexcept {
    Piece p(Kind::kUint);
    p.u_ = v;
    return p;
  }
  static Piece Double(double v) noexcept {
    Piece p(Kind::kDouble);
    p.d_ = v;
    return p;
  }
  static Piece Bool(bool v) noexcept {
    Piece p(Kind::kBool);
    p.b_ = v;
    return p;
  }
  // A value printed by fn; never a text for the joining rule.
  static Piece Other(const void* value, AppendFn fn) noexcept {
    Piece p(Kind::kOther);
    p.other_ = {value, fn};
    return p;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_text() const noexcept { return kind_ == Kind::kText; }

  // Appends the default text form to out.
  void AppendTo(std::string& out) const;

  // The raw values, valid only for the matching kind.
  std::string_view text() const noexcept { return text_; }
  std::int64_t int_value() const noexcept { return i_; }
  std::uint64_t uint_value() const noexcept { return u_; }
  double double_value() const noexcept { return d_; }
  bool bool_value() const noexcept { return b_; }

 private:
  explicit Piece(Kind k) noexcept : kind_(k), u_(0) {}

  struct OtherRep {
    const void* value;
    AppendFn fn;
  };

  Kind kind_;
  union {
    std::string_view text_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    bool b_;
    OtherRep other_;
  };
};

// Appends the message made of pieces[0..n): default text forms, with a blank
// between two neighbours only when neither is a text.
void AppendMessage(const Piece* pieces, std::size_t n, std::string& out);

namespace detail {

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> &&
                   !std::is_same_v<std::remove_cv_t<T>, std::nullptr_t>;

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};

template <typename T>
concept PairLike = requires(const T& v) {
  v.first;
  v.second;
};

template <typename T>
Piece MakePiece(const T& v);

template <typename T>
void AppendOther(const void* value, std::string& out) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (std::is_same_v<T, crontab::Error>) {
    if (v.ok()) {
      out += "<nil>";
    } else {
      out += v.text();
    }
  } else if constexpr (HasString<T>) {
    out += std::string_view(v.String());
  } else if constexpr (Range<T>) {
    using Elem = std::remove_cvref_t<decltype(*std::begin(v))>;
    bool first = true;
    if constexpr (PairLike<Elem>) {
      out += "map[";
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        MakePiece(e.first).AppendTo(out);
        out += ':';
        MakePiece(e.second).AppendTo(out);
      }
    } else {
      out += '[';
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        MakePiece(e).AppendTo(out);
      }
    }
    out += ']';
  } else if constexpr (std::is_pointer_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<const void*>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <typename T>
Piece MakePiece(const T& v) {
  if constexpr (std::is_same_v<T, Piece>) {
    return v;
  } else if constexpr (std::is_same_v<T, char>) {
    return Piece::Text(std::string_view(&v, 1));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Piece::Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    return MakePiece(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Piece::Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Piece::Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Piece::Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                       std::is_same_v<std::decay_t<T>, char*>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return Piece::Text("<nil>");
    }
    return Piece::Text(std::string_view(v));
  } else if constexpr (TextLike<T>) {
    return Piece::Text(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Piece::Text("<nil>");
  } else {
    static_assert(std::is_same_v<T, crontab::Error> || HasString<T> || Range<T> ||
                      std::is_pointer_v<T> || fmt::is_formattable<T>::value,
                  "log: no default text form for this type; give it String() or a "
                  "fmt::formatter");
    return Piece::Other(static_cast<const void*>(&v), &AppendOther<T>);
  }
}

}  // namespace detail
}  // namespace crontab::log
