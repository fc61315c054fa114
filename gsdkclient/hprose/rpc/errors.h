// The rpc package's error values and the fatal-error types it raises.
//
// Ordinary failures travel as crontab::Error. The package errors below are
// sentinels: compare them by identity (err == ErrTimeout), never by text.
// They are never destroyed, so a thread still running while the process
// exits (a transport's, a client torn down by a static destructor) may still
// use them.
//
// Every error a transport or the client gives for a call says by its code
// whether the request may have reached the peer:
//   kNotSent    surely not: no connection could be made (a dial refused,
//               unreachable or timed out), the client was closed or had no
//               live connection when the call was made
//               (ErrClientIsAlreadyClosed), or the request was refused
//               before it left (too large, a bad header);
//   kMaybeSent  the connection was lost or replaced while the request was
//               queued, written or awaiting its reply (EOF, unexpected EOF,
//               a reset, ErrConnectionReplaced), or the reply could not be
//               read. Only a request provably never written is kNotSent;
//   kTimeout    ErrTimeout: the call's deadline passed (it may have reached
//               the peer, also when the deadline passed while connecting);
//   kCanceled   ErrCanceled;
//   kPeer       the peer answered with an error of its own (an 'E' reply),
//               whatever its text.
// Errors of the system (a refused dial, a reset) also carry the errno value
// as a SystemError payload. Texts are not changed by any of this: a wrapper
// that only adds a code keeps the text (and the cause) of what it wraps.
//
// Fatal errors are exceptions. Setup mistakes (a bad URI list, a bad service
// table) throw FatalError. Every link of a handler chain catches whatever is
// thrown inside it and turns it into an ordinary Error that wraps a
// PanicError (see MakePanicError / AsPanicError), so a throwing handler,
// filter or transport never unwinds through the caller of Invoke.
//
// Thread-safety: everything here is safe to use from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "utils/error.h"

namespace crontab::rpc {

extern const Error& ErrTimeout;                    // "timeout"
// The call was never queued on a live connection (none was there, or it was
// lost first): safe to send again after reconnecting.
extern const Error& ErrClientIsAlreadyClosed;      // "The Client is already closed"
// The call was in flight when Init replaced its connection: it may have
// reached the server, so re-sending it may do its work twice.
extern const Error& ErrConnectionReplaced;         // "connection replaced by a reconnect"
// The call's canceler (InvokeSettings::Cancel) ended it before its reply:
// it may have reached the server.
extern const Error& ErrCanceled;                   // "call canceled"
extern const Error& ErrURIListEmpty;               // "uriList must contain at least one uri"
extern const Error& ErrNotSupportMultpleProtocol;  // "Not support multiple protocol"
// Stream errors of the frame reader: the stream ended before the first byte
// of a read ("EOF") or part-way through it ("unexpected EOF").
extern const Error& ErrEOF;
extern const Error& ErrUnexpectedEOF;

// The errno value behind an error of the system (a dial, a read, a write).
struct SystemError {
  int errnum = 0;
};

// The error of a request that may have reached the peer: err itself when its
// code already says so or more (kMaybeSent, kTimeout, kCanceled, kPeer),
// otherwise err under the code kMaybeSent, with its text.
Error MaybeSent(const Error& err);
// The error of a request that surely never left: err itself when its code is
// kNotSent, kTimeout or kCanceled, otherwise err under the code kNotSent,
// with its text. Only for errors raised before anything was written.
Error NotSent(const Error& err);
// Whether err is a dial that the peer's host refused (ECONNREFUSED), the
// request unsent.
bool DialRefused(const Error& err);

// A fatal error raised by this package. error() is the Error it carries, so a
// sentinel raised as a fatal error (ErrURIListEmpty) still compares equal.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(Error err) : std::runtime_error(err.text()), err_(std::move(err)) {}
  explicit FatalError(const std::string& text) : FatalError(Error(text)) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// A fatal error caught at a handler link: the thrown value's text and the
// stack of the thread where it was caught.
struct PanicError {
  std::string Panic;  // the thrown value's text (what() of an exception)
  std::string Stack;  // symbolised stack trace taken at the catch site
};

// Builds a PanicError from the exception being handled. REQUIRES: called
// inside a catch block (it rethrows std::current_exception() to read it).
PanicError CatchPanic();

// Wraps a PanicError into an Error whose text is the panic value's text and
// whose payload is the PanicError itself (it travels with every copy).
Error MakePanicError(PanicError p);

// The PanicError behind err, or nullptr when err is not one. Valid as long as
// err or a copy of it lives.
const PanicError* AsPanicError(const Error& err);

// The exception being handled, as a PanicError wrapped in an Error.
// REQUIRES: called inside a catch block.
inline Error ErrorFromCurrentException() { return MakePanicError(CatchPanic()); }

}  // namespace crontab::rpc
