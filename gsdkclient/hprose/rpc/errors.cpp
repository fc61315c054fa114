#include "gsdkclient/hprose/rpc/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace crontab::rpc {

const Error ErrTimeout = Error::Sentinel("timeout");
const Error ErrClientIsAlreadyClosed = Error::Sentinel("The Client is already closed");
const Error ErrConnectionReplaced = Error::Sentinel("connection replaced by a reconnect");
const Error ErrCanceled = Error::Sentinel("call canceled");
const Error ErrURIListEmpty = Error::Sentinel("uriList must contain at least one uri");
const Error ErrNotSupportMultpleProtocol = Error::Sentinel("Not support multiple protocol");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

namespace {

std::string CaptureStack() {
  // Grow the frame buffer until the whole stack fits.
  std::vector<void*> frames(64);
  int n = 0;
  for (;;) {
    n = backtrace(frames.data(), static_cast<int>(frames.size()));
    if (n < static_cast<int>(frames.size())) break;
    frames.resize(frames.size() * 2);
  }
  std::string out;
  out.reserve(1024);
  char** symbols = backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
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
    throw;
  } catch (const std::exception& e) {
    p.Panic = e.what();
  } catch (const std::string& s) {
    p.Panic = s;
  } catch (const char* s) {
    p.Panic = s != nullptr ? s : "";
  } catch (...) {
    p.Panic = "unknown fatal error";
  }
  p.Stack = CaptureStack();
  return p;
}

Error MakePanicError(PanicError p) {
  std::string text = p.Panic;
  return Error::WithPayload(std::move(text), std::move(p));
}

const PanicError* AsPanicError(const Error& err) { return err.Payload<PanicError>(); }

}  // namespace crontab::rpc
