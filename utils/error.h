// Error and Result<T>: the one way ordinary failures travel in this code base.
//
// An Error is empty on success and otherwise carries a text. Sentinel errors
// (for example a transport's ErrTimeout) are made once with Error::Sentinel
// and compare by identity, not by text, like Go's package-level errors:
//
//   const Error ErrTimeout = Error::Sentinel("timeout");
//   if (err == ErrTimeout) ...
//
// Result<T> holds a value or an Error. Both are cheap to copy and safe to
// share between threads once made (they are immutable).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace crontab {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text)
      : rep_(std::make_shared<const std::string>(std::move(text))) {}
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  const std::string& text() const {
    static const std::string empty;
    return rep_ ? *rep_ : empty;
  }

  // Identity comparison: a copy of a sentinel equals the sentinel; two errors
  // made separately with the same text do not.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace crontab
