// HTTPClient: the client kind that sends each call as one HTTP POST whose
// body is the request and whose response body is the reply, over libcurl.
//
// Connections are libcurl's: each request runs on an easy handle taken from
// the client's idle set (up to MaxIdleConnsPerHost handles, each keeping its
// connection alive unless KeepAlive is off), so a busy client reuses its
// connections. At most MaxConcurrentRequests requests are in flight; the
// others wait, up to their own deadline. Every request carries
// "Content-Type: application/hprose", the client's Header and the call's
// "httpHeader" user data (a HeaderMap); after the call that key holds the
// response's headers. The status code is not examined: a body that is not an
// Hprose reply is refused by reply decoding.
//
// Close (BaseClient's) frees the idle connections; later calls fail with
// ErrClientIsAlreadyClosed.
//
// Cookies: every client shares one package-wide cookie jar, unless
// DisableGlobalCookie was set when it was built (then it has its own).
//
// Limits: a response body over MaxReplySize (8 MiB by default, counted after
// decompression) fails the call without being kept; response headers over
// 1 MiB likewise. Time-outs give ErrTimeout; other failures carry libcurl's
// text: "Post \"<uri>\": <reason>".
//
// Thread-safety: calls may come from any number of threads; every setting
// may change at any time and applies to requests started afterwards, except
// Header, which is set before the first call.
//
// Example:
//   HTTPClient client({"https://rpc.example.com/hprose"});
//   client.Header["X-Token"] = {"secret"};
//   CallResult r = client.Invoke("Hello", {Arg(std::string("world"))});
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/dial.h"
#include "gsdkclient/hprose/rpc/transport.h"

namespace crontab::rpc {

// Header name → values in order. Names are kept in canonical form
// ("content-type" → "Content-Type").
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "x-my-header" → "X-My-Header": the first letter and every letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string name);

// When set, clients built afterwards get a private cookie jar instead of the
// shared one. Default: false.
extern std::atomic<bool> DisableGlobalCookie;

class httpTransport;

class HTTPClient : public BaseClient {
  // Owned by BaseClient; first, as Header refers into it.
  httpTransport& transport_;

 public:
  // Schemes "http" and "https"; throws FatalError otherwise.
  explicit HTTPClient(const std::vector<std::string>& uris);

  // Checks the list; an https list puts default TLS settings in place
  // (certificates verified against the system's authorities).
  void SetURIList(const std::vector<std::string>& uris) override;
  // TLS settings of https requests: CAFile, CertFile/KeyFile and
  // InsecureSkipVerify apply; ServerName does not (the URI's host is checked).
  std::optional<TLSConfig> TLSClientConfig();
  void SetTLSClientConfig(std::optional<TLSConfig> config);
  int64_t MaxConcurrentRequests();
  void SetMaxConcurrentRequests(int64_t n);
  bool KeepAlive();
  void SetKeepAlive(bool on);  // default on
  bool Compression();
  void SetCompression(bool on);  // default off; on: gzip and deflate replies accepted
  int MaxIdleConnsPerHost();
  void SetMaxIdleConnsPerHost(int n);  // default 10
  void SetMaxReplySize(size_t n);      // default 8 MiB

  // Added to every request. Set before the first call. (Kept in the
  // transport, which reads it.)
  HeaderMap& Header;
};

}  // namespace crontab::rpc
