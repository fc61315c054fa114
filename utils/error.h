// Error and Result<T>: the one way ordinary failures travel in this code base.
//
// An Error is empty on success and otherwise carries a text, a code that says
// what kind of failure it is (ErrorCode), and maybe a cause: the error it
// wraps. Callers decide on the code, never on the text, as with
// absl::StatusCode: a database error says it was a deadlock, an RPC error
// says whether its request may have reached the peer, and an error that the
// peer itself answered is kPeer whatever its text.
//
// Sentinel errors (for example a transport's ErrTimeout) are made once with
// Error::Sentinel and compare by identity, not by text, like Go's
// package-level errors; Is() also finds one behind the wrappers of a chain:
//
//   const Error ErrTimeout = Error::Sentinel(ErrorCode::kTimeout, "timeout");
//   if (err == ErrTimeout) ...          // this very error
//   if (err.Is(ErrTimeout)) ...         // it, or an error that wraps it
//
// Wrap adds context in front of a cause and keeps the cause's code unless it
// is given another one:
//
//   return Error::Wrap(err, "database log at 10.0.0.5: ");   // same code
//   return Error::Wrap(ErrorCode::kNotSent, err, "dial: ");  // a code of its own
//
// An Error may also carry a payload: one value of any copyable type, fixed
// when the error is made, that every copy of the error shares (the RPC
// client's PanicError keeps its stack trace this way, the database its
// server's error number). Payload<P>() gives back the first P along the
// chain, starting with the error itself.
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
//   if (r.error().code() == ErrorCode::kDeadlock) ... try the transaction again ...
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace crontab {

// What kind of failure an Error is: the set the callers branch on.
enum class ErrorCode : uint8_t {
  kUnknown = 0,    // no kind of its own: most failures
  kInvalidInput,   // the input was refused (a setting, an argument, a document)
  kNotFound,       // what was asked for does not exist
  kAlreadyExists,  // a unique key or a name is taken (MySQL error 1062)
  // A request that surely never reached its peer (no connection could be
  // made, the client was closed before the request left): safe to send again.
  kNotSent,
  // A request that may have reached its peer and done its work (the
  // connection was lost under it): never to be sent again blindly.
  kMaybeSent,
  // A deadline passed. A request may have reached its peer, as kMaybeSent.
  kTimeout,
  // The peer answered with an error of its own: the request reached it.
  kPeer,
  // The database rolled the whole transaction back as a deadlock's victim
  // (MySQL error 1213): nothing of it was applied.
  kDeadlock,
  // Ended by a stop or cancel request before its end.
  kCanceled,
};

// The code's name in lower case ("not sent", "deadlock", ...), for logs.
std::string_view ErrorCodeName(ErrorCode code);

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text) : Error(ErrorCode::kUnknown, std::move(text)) {}
  Error(ErrorCode code, std::string text)
      : rep_(std::make_shared<const Rep>(code, std::move(text), nullptr, std::any())) {}
  static Error Sentinel(std::string text) { return Error(std::move(text)); }
  static Error Sentinel(ErrorCode code, std::string text) { return Error(code, std::move(text)); }
  // A failed Error with `text` that carries `payload`.
  template <typename P>
  static Error WithPayload(std::string text, P payload) {
    return WithPayload(ErrorCode::kUnknown, std::move(text), std::move(payload));
  }
  template <typename P>
  static Error WithPayload(ErrorCode code, std::string text, P payload) {
    Error err;
    err.rep_ = std::make_shared<const Rep>(code, std::move(text), nullptr, std::move(payload));
    return err;
  }
  // `prefix` followed by the cause's text, with the cause's code (or `code`).
  // Wrapping an empty Error gives an empty Error.
  static Error Wrap(const Error& cause, std::string_view prefix) {
    return Wrap(cause.code(), cause, prefix);
  }
  static Error Wrap(ErrorCode code, const Error& cause, std::string_view prefix) {
    if (cause.ok()) return Error();
    Error err;
    std::string text;
    text.reserve(prefix.size() + cause.text().size());
    text.append(prefix).append(cause.text());
    err.rep_ = std::make_shared<const Rep>(code, std::move(text), cause.rep_, std::any());
    return err;
  }

  // An error with a text of its own that keeps `cause` in its chain (Is and
  // Payload find it), for a failure whose text must not repeat its cause's.
  // An empty cause gives an error without one.
  static Error WithCause(ErrorCode code, std::string text, const Error& cause) {
    Error err;
    err.rep_ = std::make_shared<const Rep>(code, std::move(text), cause.rep_, std::any());
    return err;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  const std::string& text() const {
    static const std::string empty;
    return rep_ ? rep_->text : empty;
  }
  // kUnknown for an empty Error too.
  ErrorCode code() const { return rep_ ? rep_->code : ErrorCode::kUnknown; }
  // The wrapped error; empty when there is none.
  Error cause() const {
    Error err;
    if (rep_) err.rep_ = rep_->cause;
    return err;
  }
  // True when this error, or one it wraps, is `target` (by identity).
  bool Is(const Error& target) const {
    if (target.ok()) return ok();
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
    }
    return false;
  }
  // The first payload that is a P along the chain; nullptr when there is
  // none. Valid as long as this Error or a copy lives.
  template <typename P>
  const P* Payload() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (const P* p = std::any_cast<P>(&r->payload)) return p;
    }
    return nullptr;
  }

  // Identity comparison: a copy of a sentinel equals the sentinel; two errors
  // made separately with the same text do not, nor does a wrapper equal the
  // error it wraps (see Is).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    Rep(ErrorCode c, std::string t, std::shared_ptr<const Rep> why, std::any p)
        : code(c), text(std::move(t)), cause(std::move(why)), payload(std::move(p)) {}
    ErrorCode code;
    std::string text;
    std::shared_ptr<const Rep> cause;  // null: none
    std::any payload;
  };
  std::shared_ptr<const Rep> rep_;
};

inline std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown: return "unknown";
    case ErrorCode::kInvalidInput: return "invalid input";
    case ErrorCode::kNotFound: return "not found";
    case ErrorCode::kAlreadyExists: return "already exists";
    case ErrorCode::kNotSent: return "not sent";
    case ErrorCode::kMaybeSent: return "maybe sent";
    case ErrorCode::kTimeout: return "timeout";
    case ErrorCode::kPeer: return "answered by the peer";
    case ErrorCode::kDeadlock: return "deadlock";
    case ErrorCode::kCanceled: return "canceled";
  }
  return "unknown";
}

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
