// HTTP access to the configuration service.
//
// A Requester does one GET and applies the status rule: status 200 gives
// the whole body; 304 (not modified) gives an empty body and no error; any
// other status (4xx, 5xx, a proxy's error page) is an error of the request,
// never "nothing changed", so no change is lost behind a failing proxy. A
// transport failure (time-out included), a truncated body and a body longer
// than kMaxReplyBytes are errors too. Error texts name the URL and the
// status, never the body.
// HttpRequester runs one request at a time (callers are serialised); Abort
// may be called from any thread and makes the request in flight, and every
// later one, fail at once. An https:// URL is fetched over TLS with the
// server's certificate verified (against the system's authorities and
// RequestAccess::CAFile), and is never redirected to plain HTTP. With a
// secret, every request is signed (sign.h); the secret and the signature
// appear in no error text.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::agollo {

struct Reply {
  long Status = 0;   // 200 or 304
  std::string Body;  // empty unless Status is 200
};

class Requester {
 public:
  virtual ~Requester() = default;
  virtual Result<Reply> Request(const std::string& url) = 0;
  virtual void Abort() {}
};

// What every request of an HttpRequester carries.
struct RequestAccess {
  std::string AppID;   // named in the signature
  std::string Secret;  // the access-key secret; empty: requests are not signed
  std::string CAFile;  // one more trusted authority (PEM) for https://; empty: none
};

class HttpRequester : public Requester {
 public:
  // `timeout` bounds the whole exchange: connect, request, reply and body.
  explicit HttpRequester(std::chrono::milliseconds timeout, RequestAccess access = {});
  ~HttpRequester() override;
  HttpRequester(const HttpRequester&) = delete;
  HttpRequester& operator=(const HttpRequester&) = delete;

  Result<Reply> Request(const std::string& url) override;
  void Abort() override;

 private:
  struct Handles;
  const std::chrono::milliseconds timeout_;
  const RequestAccess access_;
  std::atomic<bool> aborted_{false};
  // h_ is used under mu_ (held for a whole request: one at a time), read
  // under wake_mu_ to wake the request in flight, and replaced under both;
  // the analysis cannot express "either lock to read", so it is not
  // annotated.
  Mutex mu_ ACQUIRED_BEFORE(wake_mu_);
  Mutex wake_mu_;
  std::unique_ptr<Handles> h_;
};

// The address of the configuration service that `ip` names: "http://" + ip,
// or `ip` itself when it begins with "https://".
std::string ServiceURL(const std::string& ip);

// The host's first non-loopback IPv4 address with a network mask, in the
// order the system lists its interfaces, as dotted decimal; empty when none.
std::string LocalIP();

}  // namespace crontab::agollo
