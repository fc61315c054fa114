// The dialing layer shared by the socket transports: TCP and Unix-domain
// connections opened under a deadline, optionally wrapped as TLS clients
// (OpenSSL), whose reads and writes also end at a deadline.
//
// Errors: a deadline that passes gives ErrTimeout (errors.h); system errors
// carry the system's text in lower case as "<op> <network> <address>:
// <reason>" and the errno (SystemError); TLS errors start with "tls: ". A
// dial that fails is kNotSent (DialConn's "i/o timeout" too; a deadline
// passed in DialStream stays ErrTimeout, the call's); the transports give
// read and write errors their codes.
//
// Thread-safety: a Stream is used by one thread at a time (the transports
// lend a connection to one call at a time), except Shutdown, which any
// thread may call at any time to make a blocked Read or Write return. A
// TLSClientContext is immutable and shared by every connection made with it.
//
// Example:
//   auto s = DialStream("tcp4", "127.0.0.1:9000", TCPOptions{}, DeadlineIn(5s));
//   if (!s.ok()) return s.error();
//   (*s)->SetDeadline(DeadlineIn(30s));
//   if (Error e = (*s)->Write(request)) ...
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gsdkclient/hprose/rpc/net.h"
#include "utils/error.h"

namespace crontab::rpc {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + timeout; a time-out too large to add means no deadline.
Deadline DeadlineIn(std::chrono::nanoseconds timeout);

// TLS client settings. Default: the server's certificate is verified against
// the system's trusted authorities and must name the host dialled.
struct TLSConfig {
  std::string CAFile;    // PEM file of trusted authorities; empty: the system's store
  std::string CertFile;  // client certificate (PEM), with KeyFile; empty: none
  std::string KeyFile;
  std::string ServerName;  // name sent (SNI) and checked; empty: the host of the address
  // Accepts any certificate. For tests against throw-away peers only.
  bool InsecureSkipVerify = false;
};

// The OpenSSL context built from a TLSConfig, made once and shared.
class TLSClientContext {
 public:
  // Loads the files named by the config; their errors are returned.
  static Result<std::shared_ptr<const TLSClientContext>> Make(const TLSConfig& config);
  ~TLSClientContext();
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

  const TLSConfig& config() const { return config_; }
  void* native() const { return ctx_; }  // SSL_CTX*

 private:
  TLSClientContext(TLSConfig config, void* ctx) : config_(std::move(config)), ctx_(ctx) {}
  const TLSConfig config_;
  void* const ctx_;
};

// A connected byte stream with deadlines.
class Stream : public ByteReader, public ByteWriter {
 public:
  // The deadline of later reads and writes (kNoDeadline: none). A TLS
  // stream's handshake runs under it on the first Read or Write.
  virtual void SetDeadline(Deadline d) = 0;
  // Ends both directions; safe from any thread.
  virtual void Shutdown() = 0;
};

// TCP over "tcp", "tcp4" or "tcp6" to "host:port", with the options applied
// (see ApplyTCPOptions). Name resolution is not bounded by connectBy.
[[nodiscard]] Result<std::unique_ptr<Stream>> DialStream(const std::string& network,
                                                         const std::string& address,
                                                         const TCPOptions& options,
                                                         Deadline connectBy);

// TCP as DialStream, as a Conn (net.h): a blocking connection without
// deadlines that one thread may read while another writes, for the
// full-duplex transport's reader and writer threads (a Stream is used by one
// thread at a time). A connect still waiting at connectBy ends with the error
// "dial <network> <address>: i/o timeout".
[[nodiscard]] Result<std::shared_ptr<Conn>> DialConn(const std::string& network,
                                                     const std::string& address,
                                                     const TCPOptions& options,
                                                     Deadline connectBy);

// A Unix-domain socket at `path`: network "unix" (stream), "unixpacket"
// (sequenced packets) or "unixgram" (datagrams); anything else is "unknown
// network <network>". Buffer sizes above 0 are applied.
[[nodiscard]] Result<std::unique_ptr<Stream>> DialUnixStream(const std::string& network,
                                                             const std::string& path,
                                                             int readBuffer, int writeBuffer,
                                                             Deadline connectBy);

// Wraps a dialled stream as a TLS client for `host` (the name or address
// checked against the certificate unless the config names one). The
// handshake happens on first use.
[[nodiscard]] std::unique_ptr<Stream> ClientTLS(std::unique_ptr<Stream> plain,
                                                std::shared_ptr<const TLSClientContext> ctx,
                                                const std::string& host);

}  // namespace crontab::rpc
