// Error and Result<T>: the one way ordinary failures travel in this code base.
//
// An Error is empty on success and otherwise carries a text. Sentinel errors
// (for example a transport's ErrTimeout) are made once with Error::Sentinel
// and compare by identity, not by text, like Go's package-level errors:
//
//   const Error ErrTimeout = Error::Sentinel("timeout");
//   if (err == ErrTimeout) ...
//
// An Error may also carry a payload: one value of any copyable type, fixed
// when the error is made, that every copy of the error shares (the RPC
// client's PanicError keeps its stack trace this way). Payload<P>() gives it
// back when it is a P.
//
// Result<T> holds a value or a failed Error, never neither: a Result made
// from an empty Error holds ErrEmptyResult() instead (the mistake of the code
// that made it shows up as a failure, not as a Result without a value), as
// absl::StatusOr does with an OK status.
//
// Both are cheap to copy and safe to share between threads once made (they
// are immutable).
//
// Example:
//   struct Detail { int code; };
//   Error err = Error::WithPayload("refused", Detail{7});
//   if (const Detail* d = err.Payload<Detail>()) ... d->code ...
//   Result<int> r = Parse(text);
//   if (!r.ok()) return r.error();   // never an empty Error
#pragma once

#include <any>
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
  explicit Error(std::string text) : rep_(std::make_shared<const Rep>(std::move(text))) {}
  static Error Sentinel(std::string text) { return Error(std::move(text)); }
  // A failed Error with `text` that carries `payload`.
  template <typename P>
  static Error WithPayload(std::string text, P payload) {
    Error err;
    err.rep_ = std::make_shared<const Rep>(std::move(text), std::move(payload));
    return err;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  const std::string& text() const {
    static const std::string empty;
    return rep_ ? rep_->text : empty;
  }
  // The payload when it is a P; nullptr when the error has none, has one of
  // another type, or is empty. Valid as long as this Error or a copy lives.
  template <typename P>
  const P* Payload() const {
    return rep_ ? std::any_cast<P>(&rep_->payload) : nullptr;
  }

  // Identity comparison: a copy of a sentinel equals the sentinel; two errors
  // made separately with the same text do not.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    explicit Rep(std::string t, std::any p = {}) : text(std::move(t)), payload(std::move(p)) {}
    std::string text;
    std::any payload;
  };
  std::shared_ptr<const Rep> rep_;
};

// The sentinel a Result made from an empty Error holds: "Result made from an
// empty Error". A function, so that Results made during static
// initialisation find it made.
inline const Error& ErrEmptyResult() {
  static const Error err = Error::Sentinel("Result made from an empty Error");
  return err;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // A failure; an empty `err` is replaced by ErrEmptyResult.
  Result(Error err)  // NOLINT
      : v_(std::in_place_index<1>, err.ok() ? ErrEmptyResult() : std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // Empty exactly when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace crontab
