// SocketClient and its kinds TCPClient and UnixClient: clients that carry
// one call at a time over each socket of a pool (half_duplex_transport.h),
// optionally under TLS.
//
// Everything above the transport (handler chains, filters, encoding, retry,
// UseService) is BaseClient's. The client owns its transport; Close closes
// it, after which every call returns ErrClientIsAlreadyClosed.
// ResetHalfDuplexSocketTransport (TCPClient) puts a fresh one in its place.
//
// Thread-safety: calls may come from any number of threads. Set the public
// socket fields before the first call (connections opened afterwards read
// them); the TLS settings, the pool size, the idle time-out and the reply
// limit may change at any time and apply to connections opened afterwards.
//
// Lock order: the client's mutex before its transport's.
//
// Example:
//   TCPClient client({"tcp4://127.0.0.1:4321/"});
//   client.SetMaxPoolSize(8);
//   client.SetIdleTimeout(std::chrono::seconds(30));
//   CallResult r = client.Invoke("Hello", {Arg(std::string("world"))});
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/dial.h"
#include "gsdkclient/hprose/rpc/half_duplex_transport.h"

namespace crontab::rpc {

class SocketClient : public BaseClient {
 public:
  // Closes the transport.
  void Close() override;

  std::chrono::nanoseconds IdleTimeout() { return transport()->IdleTimeout(); }
  void SetIdleTimeout(std::chrono::nanoseconds d) { transport()->SetIdleTimeout(d); }
  int MaxPoolSize() { return transport()->MaxPoolSize(); }
  void SetMaxPoolSize(int size) { transport()->SetMaxPoolSize(size); }
  // The longest reply body accepted, in bytes; a reply frame announcing more
  // fails its call (and closes its connection) without being read. Kept
  // across ResetHalfDuplexSocketTransport. Default: 8 MiB.
  void SetMaxReplySize(size_t n);

  // TLS client settings for connections opened afterwards; none: plain
  // sockets. Verification is on unless the settings switch it off.
  std::optional<TLSConfig> TLSClientConfig();
  void SetTLSClientConfig(std::optional<TLSConfig> config);

  // Socket buffer sizes in bytes; 0 or less: the system's.
  int ReadBuffer = 0;
  int WriteBuffer = 0;

  // The transport in use now.
  std::shared_ptr<halfDuplexSocketTransport> transport();

 protected:
  // initSocketClient: a transport whose factory is createConn.
  SocketClient();
  // Waits for the client's tasks and closes the transport. Every kind calls
  // it first in its destructor, while createConn can still run.
  void shutdown();

  // The kind's connection factory.
  virtual Result<std::unique_ptr<Stream>> createConn(Deadline deadline) = 0;
  // Wraps a dialled stream as TLS when settings are set; `host` is the name
  // checked against the certificate unless the settings name one.
  Result<std::unique_ptr<Stream>> maybeTLS(std::unique_ptr<Stream> plain, const std::string& host);
  // A fresh transport, installed in place of the current one.
  void resetTransport();

 private:
  std::shared_ptr<halfDuplexSocketTransport> newTransport();

  Mutex mu_;
  std::shared_ptr<halfDuplexSocketTransport> transport_ GUARDED_BY(mu_);
  std::optional<TLSConfig> tls_ GUARDED_BY(mu_);
  std::shared_ptr<const TLSClientContext> tlsContext_ GUARDED_BY(mu_);  // built on first use
  size_t maxReply_ GUARDED_BY(mu_) = size_t{8} << 20;
};

class TCPClient : public SocketClient {
 public:
  // Schemes "tcp", "tcp4", "tcp6"; throws FatalError otherwise.
  explicit TCPClient(const std::vector<std::string>& uris);
  ~TCPClient() override;

  void SetURIList(const std::vector<std::string>& uris) override;
  // Closes the current transport and installs a new one with the default
  // pool size and no idle time-out.
  void ResetHalfDuplexSocketTransport() { resetTransport(); }

  int Linger = -1;  // seconds; negative: the system's close behaviour
  bool NoDelay = true;
  bool KeepAlive = true;
  std::chrono::nanoseconds KeepAlivePeriod{0};  // 0 or less: the system's

 protected:
  // createTCPConn.
  Result<std::unique_ptr<Stream>> createConn(Deadline deadline) override;
};

class UnixClient : public SocketClient {
 public:
  // Scheme "unix"; throws FatalError otherwise. The socket file is the URI's
  // path: "unix:///run/app.sock" or "unix:/run/app.sock".
  explicit UnixClient(const std::vector<std::string>& uris);
  ~UnixClient() override;

  void SetURIList(const std::vector<std::string>& uris) override;

 protected:
  // createUnixConn.
  Result<std::unique_ptr<Stream>> createConn(Deadline deadline) override;
};

}  // namespace crontab::rpc
