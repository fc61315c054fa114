// SocketClient and its kinds TCPClient and UnixClient: clients that carry
// one call at a time over each socket of a pool (half_duplex_transport.h),
// optionally under TLS.
//
// Everything above the transport (handler chains, filters, encoding, retry,
// UseService) is BaseClient's, which owns the transport (socketTransport,
// holding the pool); Close closes it, after which every call returns ErrClientIsAlreadyClosed.
// ResetHalfDuplexSocketTransport (TCPClient) puts a fresh one in its place.
//
// Thread-safety: calls may come from any number of threads. Set the public
// socket fields before the first call (connections opened afterwards read
// them); the TLS settings, the pool size, the idle time-out and the reply
// limit may change at any time and apply to connections opened afterwards.
//
// Lock order: the socket transport's mutex before its pool's.
//
// Example:
//   TCPClient client({"tcp4://127.0.0.1:4321/"});
//   client.SetMaxPoolSize(8);
//   client.SetIdleTimeout(std::chrono::seconds(30));
//   CallResult r = client.Invoke("Hello", {Arg(std::string("world"))});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/dial.h"
#include "gsdkclient/hprose/rpc/half_duplex_transport.h"
#include "gsdkclient/hprose/rpc/net.h"
#include "gsdkclient/hprose/rpc/url.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

// The transport of SocketClient: the connection pool, and what opening a
// connection needs (the socket options, the TLS settings, the kind's dial
// function), so that it never reads the client kind, which is destroyed
// before it.
class socketTransport final : public Transport {
 public:
  // Opens a plain connection to the current URI by the deadline.
  using DialFunc =
      std::function<Result<std::unique_ptr<Stream>>(const rpc::URL&, const TCPOptions&, Deadline)>;

  socketTransport(BaseClient& client, DialFunc dial);
  ~socketTransport() override;

  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) override;
  void Close() override;

  // The pool in use now.
  std::shared_ptr<halfDuplexSocketTransport> pool() EXCLUDES(mu_);
  // Closes the pool and installs a new one with the default capacity and no
  // idle time-out (the reply limit is kept).
  void resetPool() EXCLUDES(mu_);
  void SetMaxReplySize(size_t n) EXCLUDES(mu_);
  std::optional<TLSConfig> TLSClientConfig() EXCLUDES(mu_);
  void SetTLSClientConfig(std::optional<TLSConfig> config) EXCLUDES(mu_);

  // The clients' public socket fields refer to these; written before the
  // first call.
  TCPOptions options;

 private:
  std::shared_ptr<halfDuplexSocketTransport> newPool();
  Result<std::unique_ptr<Stream>> createConn(Deadline deadline) EXCLUDES(mu_);

  BaseClient& client_;  // for the current URI; outlives the transport
  const DialFunc dial_;

  Mutex mu_;
  std::shared_ptr<halfDuplexSocketTransport> pool_ GUARDED_BY(mu_);
  std::optional<TLSConfig> tls_ GUARDED_BY(mu_);
  std::shared_ptr<const TLSClientContext> tlsContext_ GUARDED_BY(mu_);  // built on first use
  size_t maxReply_ GUARDED_BY(mu_) = size_t{8} << 20;
};

class SocketClient : public BaseClient {
  // Owned by BaseClient; first, as the socket fields refer into it.
  socketTransport& transport_;

 public:
  std::chrono::nanoseconds IdleTimeout() { return transport()->IdleTimeout(); }
  void SetIdleTimeout(std::chrono::nanoseconds d) { transport()->SetIdleTimeout(d); }
  int MaxPoolSize() { return transport()->MaxPoolSize(); }
  void SetMaxPoolSize(int size) { transport()->SetMaxPoolSize(size); }
  // The longest reply body accepted, in bytes; a reply frame announcing more
  // fails its call (and closes its connection) without being read. Kept
  // across ResetHalfDuplexSocketTransport. Default: 8 MiB.
  void SetMaxReplySize(size_t n) { transport_.SetMaxReplySize(n); }

  // TLS client settings for connections opened afterwards; none: plain
  // sockets. Verification is on unless the settings switch it off.
  std::optional<TLSConfig> TLSClientConfig() { return transport_.TLSClientConfig(); }
  void SetTLSClientConfig(std::optional<TLSConfig> config) {
    transport_.SetTLSClientConfig(std::move(config));
  }

  // Socket buffer sizes in bytes; 0 or less: the system's.
  int& ReadBuffer;
  int& WriteBuffer;

  // The connection pool in use now.
  std::shared_ptr<halfDuplexSocketTransport> transport() { return transport_.pool(); }

 protected:
  explicit SocketClient(socketTransport::DialFunc dial);
  // Closes the current pool and puts a fresh one in its place.
  void resetTransport() { transport_.resetPool(); }
  socketTransport& socket() { return transport_; }
};

class TCPClient : public SocketClient {
 public:
  // Schemes "tcp", "tcp4", "tcp6"; throws FatalError otherwise.
  explicit TCPClient(const std::vector<std::string>& uris);

  void SetURIList(const std::vector<std::string>& uris) override;
  // Closes the current transport and installs a new one with the default
  // pool size and no idle time-out.
  void ResetHalfDuplexSocketTransport() { resetTransport(); }

  int& Linger;      // seconds; negative: the system's close behaviour (default)
  bool& NoDelay;    // default true
  bool& KeepAlive;  // default true
  std::chrono::nanoseconds& KeepAlivePeriod;  // 0 or less: the system's (default)
};

class UnixClient : public SocketClient {
 public:
  // Scheme "unix"; throws FatalError otherwise. The socket file is the URI's
  // path: "unix:///run/app.sock" or "unix:/run/app.sock".
  explicit UnixClient(const std::vector<std::string>& uris);

  void SetURIList(const std::vector<std::string>& uris) override;
};

}  // namespace crontab::rpc
