#include "gsdkclient/hprose/rpc/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace crontab::rpc {

const Error ErrTimeout = Error::Sentinel("timeout");
const Error ErrClientIsAlreadyClosed = Error::Sentinel("The Client is already closed");
const Error ErrConnectionReplaced = Error::Sentinel("connection replaced by a reconnect");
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

// Errors carry only their text, so the PanicError behind one is found through
// the address of that text: each entry keeps its Error alive, which keeps the
// address unique while the entry exists. Bounded so that panics cannot grow
// memory without limit.
struct PanicRegistry {
  static constexpr size_t kCapacity = 512;
  std::mutex mu;
  std::deque<std::pair<Error, std::shared_ptr<const PanicError>>> entries;  // guarded by mu
};

PanicRegistry& Registry() {
  static PanicRegistry* r = new PanicRegistry();  // never destroyed: used from any thread at exit
  return *r;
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
  Error err(p.Panic);
  auto shared = std::make_shared<const PanicError>(std::move(p));
  PanicRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  if (r.entries.size() >= PanicRegistry::kCapacity) r.entries.pop_front();
  r.entries.emplace_back(err, std::move(shared));
  return err;
}

std::shared_ptr<const PanicError> AsPanicError(const Error& err) {
  if (err.ok()) return nullptr;
  PanicRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->first == err) return it->second;
  }
  return nullptr;
}

}  // namespace crontab::rpc
