/*
 * Defines the package's shared error values and the helpers that grade an error by whether its
 * request may have left, or that turn a thrown exception into an ordinary Error. MaybeSent and
 * NotSent return an error untouched when its code already fits, which keeps sentinels comparable
 * by identity, and otherwise wrap it. For exceptions, CatchPanic collects text and stack,
 * MakePanicError packs them as a payload and AsPanicError finds them again.
 */
#include "gsdkclient/hprose/rpc/errors.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace crontab::rpc {

namespace {

const Error& Immortal(ErrorCode code, const char* text) {
  return *new Error(Error::Sentinel(code, text));  // never destroyed (see errors.h)
}

}  // namespace

const Error& ErrTimeout = Immortal(ErrorCode::kTimeout, "timeout");
const Error& ErrClientIsAlreadyClosed =
    Immortal(ErrorCode::kNotSent, "The Client is already closed");
const Error& ErrConnectionReplaced =
    Immortal(ErrorCode::kMaybeSent, "connection replaced by a reconnect");
const Error& ErrCanceled = Immortal(ErrorCode::kCanceled, "call canceled");
const Error& ErrURIListEmpty =
    Immortal(ErrorCode::kInvalidInput, "uriList must contain at least one uri");
const Error& ErrNotSupportMultpleProtocol =
    Immortal(ErrorCode::kInvalidInput, "Not support multiple protocol");
// The stream ended under a call: whatever it had written may have arrived.
const Error& ErrEOF = Immortal(ErrorCode::kMaybeSent, "EOF");
const Error& ErrUnexpectedEOF = Immortal(ErrorCode::kMaybeSent, "unexpected EOF");

Error MaybeSent(const Error& err) {
  switch (err.code()) {
    case ErrorCode::kMaybeSent:
    case ErrorCode::kTimeout:
    case ErrorCode::kCanceled:
    case ErrorCode::kPeer:
      return err;
    default:
      // kNotSent lands here too: once bytes may have gone out, that promise no longer holds.
      return Error::Wrap(ErrorCode::kMaybeSent, err, "");
  }
}

Error NotSent(const Error& err) {
  switch (err.code()) {
    case ErrorCode::kNotSent:
    case ErrorCode::kTimeout:
    case ErrorCode::kCanceled:
      return err;
    default:
      // Even kMaybeSent and kPeer are overwritten here, so a call made after a write would pass
      // off a possibly delivered request as unsent.
      return Error::Wrap(ErrorCode::kNotSent, err, "");
  }
}

bool DialRefused(const Error& err) {
  const SystemError* sys = err.Payload<SystemError>();
  return err.code() == ErrorCode::kNotSent && sys != nullptr && sys->errnum == ECONNREFUSED;
}

namespace {

std::string CaptureStack() {
  // Grow the frame buffer until the whole stack fits.
  std::vector<void*> frames(64);
  int n = 0;
  for (;;) {
    n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // A completely filled buffer may have cut the stack short, so 64 frames returned for 64 slots
    // means another try with 128.
    if (n < static_cast<int>(frames.size())) break;
    frames.resize(frames.size() * 2);
  }
  std::string out;
  out.reserve(1024);
  char** symbols = backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; each frame then becomes a "?" line.
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += "?";
    }
    out += '\n';
  }
  std::free(symbols);  // NOLINT: backtrace_symbols returns one malloc'd block
  return out;
}

}  // namespace

PanicError CatchPanic() {
  PanicError p;
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none being handled, this ends the process.
    throw;
  } catch (const std::exception& e) {
    p.Panic = e.what();
  } catch (const std::string& s) {
    p.Panic = s;
  } catch (const char* s) {
    // A null pointer can be thrown as well, and building a string from it would be undefined.
    p.Panic = s != nullptr ? s : "";
  } catch (...) {
    p.Panic = "unknown fatal error";
  }
  p.Stack = CaptureStack();
  return p;
}

Error MakePanicError(PanicError p) {
  // Copied first, because p is moved from in the next statement.
  std::string text = p.Panic;
  return Error::WithPayload(std::move(text), std::move(p));
}

const PanicError* AsPanicError(const Error& err) { return err.Payload<PanicError>(); }

}  // namespace crontab::rpc
