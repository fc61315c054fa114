// TCP sockets for the transports: address lookup, socket options, and a
// blocking connection that reads and writes whole buffers (dialled by
// dial.h's DialConn under a connect deadline).
//
// Errors carry the system's text in lower case, in the form
// "<op> <network> <address>: <reason>", e.g.
// "dial tcp4 127.0.0.1:1: connect: connection refused", and the errno value
// (SystemError, errors.h). An address that cannot be looked up is kNotSent;
// the transports give read and write errors their codes.
//
// Thread-safety: one thread may Read while another Writes; Shutdown may be
// called from any thread at any time and makes blocked Read/Write return.
// The descriptor is closed only when the Conn is destroyed, so a descriptor
// number is never reused while another thread can still touch it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

struct addrinfo;  // <netdb.h>

namespace crontab::rpc {

// Reader and writer seams used by the frame functions, so that they can be
// tested against in-memory streams.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes into buf. Returns the count read; 0 means the stream
  // has ended. REQUIRES: n > 0.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data (one write as far as the caller is concerned).
  virtual Error Write(std::string_view data) = 0;
};

struct TCPOptions {
  int Linger = -1;  // seconds; negative keeps the system's default close behaviour
  bool NoDelay = true;
  bool KeepAlive = true;
  std::chrono::nanoseconds KeepAlivePeriod{0};  // 0 or less: system default
  int ReadBuffer = 0;                           // bytes; 0 or less: system default
  int WriteBuffer = 0;                          // bytes; 0 or less: system default
};

class Conn final : public ByteReader, public ByteWriter {
 public:
  explicit Conn(int fd, std::string description);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view data) override;
  // Writes the parts in order, as Write would write them joined, with as few
  // system calls as the socket allows (one gathered write for up to 1,024
  // parts when the socket takes them all), without joining them in memory.
  Error WriteParts(std::span<const std::string_view> parts);
  // One gathered write that never waits: how many of the parts' first bytes
  // (counted as if joined) the socket took, 0 when its buffer is full; or
  // the write's error. At most 1,024 parts.
  Result<size_t> TryWriteParts(std::span<const std::string_view> parts);
  // Ends both directions; pending and later reads see the end of the stream.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  // One sendmsg of parts (the first `skip` bytes of parts[0] left out; at
  // most 1,024 parts), retried on EINTR: the bytes taken, 0 when the socket
  // would block under MSG_DONTWAIT, or the write's error.
  Result<size_t> sendParts(std::span<const std::string_view> parts, size_t skip, int flags);

  const int fd_;
  const std::string description_;  // "tcp4 127.0.0.1:5000", for error texts
};

// The addresses of a TCP dial, as getaddrinfo lists them; freed with the
// pointer.
struct AddrInfoFree {
  void operator()(::addrinfo* a) const;
};
using AddrList = std::unique_ptr<::addrinfo, AddrInfoFree>;

// Looks up address ("host:port") for network "tcp", "tcp4" or "tcp6", for
// every TCP dialer. Errors begin with `prefix` ("dial tcp4 h:p: ").
Result<AddrList> ResolveTCP(const std::string& network, const std::string& address,
                            const std::string& prefix);

// The system's text for an errno value, in lower case ("connection refused").
std::string ErrnoText(int errnum);
// prefix + ErrnoText(errnum), with `code` and the errno value as a
// SystemError payload (errors.h).
Error SysError(std::string_view prefix, int errnum, ErrorCode code = ErrorCode::kUnknown);

// Applies the options to a connected TCP socket in this order: linger,
// no-delay, keep-alive, keep-alive period, receive buffer, send buffer. The
// first failure is returned ("setsockopt <what>: <reason>").
[[nodiscard]] Error ApplyTCPOptions(int fd, const TCPOptions& options);

}  // namespace crontab::rpc
