/*
 * Opens TCP and Unix-domain connections and wraps them as streams, plain or under TLS. Sockets
 * start non-blocking: an operation is tried first and, when it would block, WaitReady polls until
 * the stream's deadline. DialStream and DialUnixStream hand out such a stream, while DialConn
 * takes the descriptor out of it and makes it blocking for a Conn. ClientTLS takes over a plain
 * stream, and the resulting TLSStream does its handshake on the first read or write, using the
 * plain stream's descriptor and deadline. Socket and connect failures while dialing carry
 * kNotSent, since no byte of a call has gone out yet.
 */
#include "gsdkclient/hprose/rpc/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

Deadline DeadlineIn(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout of zero or less gives a deadline that has already been reached, so the first wait on
  // it ends with ErrTimeout.
  if (timeout.count() <= 0) return now;
  // The timeout is compared with the room left instead of being added first, so a huge one ends at
  // kNoDeadline rather than overflowing the clock's range.
  const auto room = kNoDeadline - now;
  return timeout < room ? now + std::chrono::duration_cast<Deadline::duration>(timeout)
                        : kNoDeadline;
}

namespace {

// Waits until fd is ready for `events` or the deadline passes (ErrTimeout).
Error WaitReady(int fd, short events, Deadline deadline) {
  // The time left is worked out anew on each pass, so a wait interrupted by signals still ends at
  // the same deadline.
  for (;;) {
    int ms = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) return ErrTimeout;
      // Rounding up matters for the last fraction of a millisecond: 0.3 ms cut down to 0 would
      // make poll return at once and the loop spin until the deadline.
      auto m = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // A wait longer than poll's int can hold is done in pieces: poll returns 0 and the loop goes
      // round again.
      ms = static_cast<int>(std::min<long long>(m, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return SysError("poll: ", err);
    }
    // Errors and hang-ups also count as ready, and the caller learns of them from its next socket
    // call. A result of 0 goes back to the top, where the deadline check decides.
    if (r > 0) return Error();
  }
}

// A connected non-blocking socket; blocking behaviour comes from WaitReady.
class SocketStream final : public Stream {
 public:
  SocketStream(int fd, std::string description) : fd_(fd), description_(std::move(description)) {}
  ~SocketStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns 0 when the peer has closed its side. The deadline is looked at only when there is
  // nothing to read, so data already received is delivered even after it has passed.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (Error e = WaitReady(fd_, POLLIN, deadline_)) return e;
        continue;
      }
      return SysError("read " + description_ + ": ", err);
    }
  }
  // Sends all of the data or returns an error; after an error part of it may already have gone
  // out, and the caller is not told how much.
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a closed connection show up as an error here instead of a SIGPIPE,
      // whose default action ends the process.
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (Error e = WaitReady(fd_, POLLOUT, deadline_)) return e;
          continue;
        }
        return SysError("write " + description_ + ": ", err);
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return Error();
  }
  void SetDeadline(Deadline d) override { deadline_ = d; }
  // The descriptor stays open: a thread polling it wakes up, and its number cannot be given to
  // another file before the destructor closes it.
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  int fd() const { return fd_; }
  Deadline deadline() const { return deadline_; }
  const std::string& description() const { return description_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    // The -1 keeps the destructor from closing a descriptor that now belongs to the caller.
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  const std::string description_;
  Deadline deadline_ = kNoDeadline;
};

// Connects a fresh non-blocking socket; the socket is closed on failure.
Result<std::unique_ptr<SocketStream>> Connect(int family, int type, int protocol,
                                              const sockaddr* addr, socklen_t len,
                                              const std::string& description,
                                              const std::string& prefix, Deadline connectBy) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    // errno is saved before the message is built, because building a string may allocate and
    // change it.
    const int err = errno;
    return SysError(prefix + "socket: ", err, ErrorCode::kNotSent);
  }
  // From here the stream owns the descriptor, so each return below closes it unless the stream
  // itself is returned.
  auto s = std::make_unique<SocketStream>(fd, description);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
    const int err = errno;
    return SysError(prefix + "connect: ", err, ErrorCode::kNotSent);
  }
  // After EINPROGRESS or EINTR the connection attempt goes on in the kernel. The socket turns
  // writable when the attempt ends, whether it worked or not, and SO_ERROR tells which: 0 for
  // connected, ECONNREFUSED for a refused one.
  if (rc != 0) {
    if (Error e = WaitReady(fd, POLLOUT, connectBy)) return e;
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return SysError(prefix + "connect: ", soerr, ErrorCode::kNotSent);
  }
  return s;
}

// A size of zero or less leaves the system's default buffer in place.
Error SetBuffers(int fd, int readBuffer, int writeBuffer) {
  if (readBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof readBuffer)) {
    const int err = errno;
    return SysError("setsockopt rcvbuf: ", err, ErrorCode::kNotSent);
  }
  if (writeBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &writeBuffer, sizeof writeBuffer)) {
    const int err = errno;
    return SysError("setsockopt sndbuf: ", err, ErrorCode::kNotSent);
  }
  return Error();
}

}  // namespace

namespace {

// A connected TCP socket (non-blocking) with the options applied.
Result<std::unique_ptr<SocketStream>> DialTCPSocket(const std::string& network,
                                                    const std::string& address,
                                                    const TCPOptions& options, Deadline connectBy) {
  const std::string prefix = "dial " + network + " " + address + ": ";
  auto found = ResolveTCP(network, address, prefix);
  if (!found.ok()) return found.error();
  // This text is returned only when the address list is empty; otherwise the error of the last
  // address tried replaces it.
  Error last(ErrorCode::kNotSent, prefix + "no suitable address found");
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    auto s = Connect(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen,
                     network + " " + address, prefix, connectBy);
    if (!s.ok()) {
      // The addresses share one connectBy, so once it has passed there is no time left for the
      // next one. Other failures move on to the next address.
      if (s.error() == ErrTimeout) return s.error();
      last = s.error();
      continue;
    }
    // An option that cannot be set ends the dial without trying further addresses; the connected
    // socket is closed as the stream goes out of scope.
    if (Error e = ApplyTCPOptions((*s)->fd(), options)) {
      return Error::Wrap(ErrorCode::kNotSent, e, prefix);
    }
    return std::move(*s);
  }
  return last;
}

}  // namespace

// connectBy limits only the connecting: the stream returned has no deadline until SetDeadline
// gives it one.
Result<std::unique_ptr<Stream>> DialStream(const std::string& network, const std::string& address,
                                           const TCPOptions& options, Deadline connectBy) {
  auto s = DialTCPSocket(network, address, options, connectBy);
  if (!s.ok()) return s.error();
  return std::unique_ptr<Stream>(std::move(*s));
}

Result<std::shared_ptr<Conn>> DialConn(const std::string& network, const std::string& address,
                                       const TCPOptions& options, Deadline connectBy) {
  const std::string prefix = "dial " + network + " " + address + ": ";
  auto s = DialTCPSocket(network, address, options, connectBy);
  if (!s.ok()) {
    // The bare ErrTimeout is replaced by an error that names the address and is marked kNotSent,
    // as a connection that was never made cannot have carried a call.
    if (s.error() == ErrTimeout) return Error(ErrorCode::kNotSent, prefix + "i/o timeout");
    return s.error();
  }
  // The Conn blocks in its reads and writes; its owner ends them with Shutdown.
  const int fd = (*s)->Release();
  auto conn = std::make_shared<Conn>(fd, network + " " + address);
  // The flags are read first so that only O_NONBLOCK is cleared and the others stay as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    return SysError(prefix + "fcntl: ", err, ErrorCode::kNotSent);
  }
  return conn;
}

Result<std::unique_ptr<Stream>> DialUnixStream(const std::string& network, const std::string& path,
                                               int readBuffer, int writeBuffer,
                                               Deadline connectBy) {
  const std::string prefix = "dial " + network + " " + path + ": ";
  int type;
  // The network name picks the socket type: a byte stream, a connection that keeps message
  // boundaries, or datagrams. Any other name fails before a socket is made.
  if (network == "unix") {
    type = SOCK_STREAM;
  } else if (network == "unixpacket") {
    type = SOCK_SEQPACKET;
  } else if (network == "unixgram") {
    type = SOCK_DGRAM;
  } else {
    return Error(ErrorCode::kNotSent, prefix + "unknown network " + network);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which comes from the zero-filled addr: with a
  // sun_path of 108 bytes the longest path accepted is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(ErrorCode::kNotSent, prefix + "invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto s = Connect(AF_UNIX, type, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                   network + " " + path, prefix, connectBy);
  if (!s.ok()) return s.error();
  if (Error e = SetBuffers((*s)->fd(), readBuffer, writeBuffer)) {
    return Error::Wrap(ErrorCode::kNotSent, e, prefix);
  }
  return std::unique_ptr<Stream>(std::move(*s));
}

// ---- TLS ----

namespace {

// Reports the oldest error in OpenSSL's queue for this thread and drops the rest, so that they do
// not show up in a later message.
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Blocks SIGPIPE on this thread for its scope and takes back a SIGPIPE raised
// meanwhile: OpenSSL writes its socket with write(), which, unlike send()
// with MSG_NOSIGNAL, raises the signal when the peer has gone (and the
// process would end).
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE already pending was not raised inside this scope, so it is noted here and the
    // destructor then leaves it alone.
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The signal is taken back while it is still blocked; restoring the old mask first would deliver
  // it. The zero timeout makes sigtimedwait return at once when nothing is pending.
  ~sigpipeBlock() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeBlock(const sigpipeBlock&) = delete;
  sigpipeBlock& operator=(const sigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<SocketStream> plain, std::shared_ptr<const TLSClientContext> ctx,
            std::string host)
      : plain_(std::move(plain)), ctx_(std::move(ctx)), host_(std::move(host)) {}
  ~TLSStream() override {
    // SSL_free does not close the descriptor, since SSL_set_fd leaves that to its owner; plain_
    // closes it after this body has run.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (Error e = handshake()) return e;
    // OpenSSL takes lengths as int, so a larger buffer is filled only in part, which a read may do
    // anyway.
    int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
    Result<int> r = io([&] { return SSL_read(ssl_, buf, want); }, "read");
    if (!r.ok()) return r.error();
    return static_cast<size_t>(*r);
  }
  Error Write(std::string_view data) override {
    if (Error e = handshake()) return e;
    // Empty data still brings about the handshake but skips the loop, so SSL_write is not called
    // with a length of 0, for which OpenSSL defines no behaviour.
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
      // data moves on only after a success, so when io repeats the call it passes the same pointer
      // and length, as OpenSSL expects of a repeated write.
      Result<int> r = io([&] { return SSL_write(ssl_, data.data(), chunk); }, "write");
      if (!r.ok()) return r.error();
      // A 0 from io means the stream has ended; going round again would make no progress, so a
      // write reports it as an error.
      if (*r == 0) return Error("tls: write " + plain_->description() + ": connection closed");
      data.remove_prefix(static_cast<size_t>(*r));
    }
    return Error();
  }
  void SetDeadline(Deadline d) override { plain_->SetDeadline(d); }
  void Shutdown() override { plain_->Shutdown(); }

 private:
  // Runs an SSL operation until it completes, waiting on the socket as
  // OpenSSL asks. 0 means the stream has ended.
  template <typename F>
  Result<int> io(F op, const char* what) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
      // could make it misjudge the result.
      ERR_clear_error();
      int r;
      {
        sigpipeBlock noSignal;
        r = op();
      }
      if (r > 0) return r;
      int code = SSL_get_error(ssl_, r);
      int savedErrno = errno;
      switch (code) {
        // What OpenSSL waits for need not match the operation: SSL_connect both sends and
        // receives, so either direction may be asked for.
        case SSL_ERROR_WANT_READ:
          if (Error e = WaitReady(plain_->fd(), POLLIN, plain_->deadline())) return e;
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (Error e = WaitReady(plain_->fd(), POLLOUT, plain_->deadline())) return e;
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_SYSCALL:
          if (savedErrno == 0 || ERR_peek_error() == 0) {
            if (savedErrno == 0) return 0;  // the peer went away without closing TLS
            return Error(std::string("tls: ") + what + " " + plain_->description() + ": " +
                         ErrnoText(savedErrno));
          }
          [[fallthrough]];
        default:
          return Error(std::string("tls: ") + what + " " + plain_->description() + ": " +
                       SSLErrorText());
      }
    }
  }

  // Cheap once done_ is set. When a wait times out, ssl_ is kept and done_ stays false, so the
  // next read or write continues the same handshake.
  Error handshake() {
    if (done_) return Error();
    if (ssl_ == nullptr) {
      ssl_ = SSL_new(static_cast<SSL_CTX*>(ctx_->native()));
      if (ssl_ == nullptr) return Error("tls: " + SSLErrorText());
      SSL_set_fd(ssl_, plain_->fd());
      const TLSConfig& c = ctx_->config();
      const std::string name = c.ServerName.empty() ? host_ : c.ServerName;
      in6_addr scratch;
      // Server name indication carries host names only, so an IP address is not sent that way, and
      // it is matched against the certificate's IP entries rather than its DNS names.
      const bool literal = inet_pton(AF_INET, name.c_str(), &scratch) == 1 ||
                           inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
      if (!literal && !name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
      if (!c.InsecureSkipVerify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        if (ok != 1) return Error("tls: cannot check the name " + name);
      }
    }
    Result<int> r = io([&] { return SSL_connect(ssl_); }, "handshake");
    if (!r.ok()) {
      // The verification result is looked at first because it names the certificate's problem,
      // where the error queue has only a general handshake failure.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        return Error("tls: certificate of " + plain_->description() +
                     " not accepted: " + X509_verify_cert_error_string(v));
      }
      return r.error();
    }
    // Here 0 means the peer closed the connection in the middle of the handshake.
    if (*r == 0) return ErrEOF;
    done_ = true;
    return Error();
  }

  std::unique_ptr<SocketStream> plain_;
  // Keeps the configuration alive that the handshake, which may run long after ClientTLS has
  // returned, still reads.
  std::shared_ptr<const TLSClientContext> ctx_;
  const std::string host_;
  SSL* ssl_ = nullptr;
  bool done_ = false;
};

// Used when ClientTLS gets a stream it cannot wrap: every operation fails.
class BrokenStream final : public Stream {
 public:
  Result<size_t> Read(char*, size_t) override { return Error("tls: not a socket stream"); }
  Error Write(std::string_view) override { return Error("tls: not a socket stream"); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
};

}  // namespace

Result<std::shared_ptr<const TLSClientContext>> TLSClientContext::Make(const TLSConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: " + SSLErrorText());
  // From here the shared pointer owns ctx, so the error returns below free it through the
  // destructor.
  std::shared_ptr<const TLSClientContext> out(new TLSClientContext(config, ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // With this option a peer that closes the connection without a TLS close alert is reported as
  // SSL_ERROR_ZERO_RETURN, which io turns into the end of the stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  // Partial writes let SSL_write return after part of the data, which the loop in TLSStream::Write
  // expects; the other flag lets a repeated write pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Without a CAFile the system's default certificate locations are used; with one, only the
    // authorities in that file are loaded.
    int ok = config.CAFile.empty()
                 ? SSL_CTX_set_default_verify_paths(ctx)
                 : SSL_CTX_load_verify_locations(ctx, config.CAFile.c_str(), nullptr);
    if (ok != 1) return Error("tls: loading " + config.CAFile + ": " + SSLErrorText());
  }
  // The client certificate is optional; once CertFile is set, KeyFile must name its private key in
  // PEM form.
  if (!config.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, config.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("tls: loading " + config.CertFile + ": " + SSLErrorText());
    }
  }
  return out;
}

TLSClientContext::~TLSClientContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

std::unique_ptr<Stream> ClientTLS(std::unique_ptr<Stream> plain,
                                  std::shared_ptr<const TLSClientContext> ctx,
                                  const std::string& host) {
  // TLSStream needs the descriptor and the deadline, which only a SocketStream offers. Any other
  // stream is destroyed on return, and the caller learns of it from its first read or write.
  auto* socket = dynamic_cast<SocketStream*>(plain.get());
  if (socket == nullptr) return std::make_unique<BrokenStream>();
  // Ownership is let go only after the cast has succeeded, and the next line takes it up again
  // under the concrete type. ctx must not be null, as the handshake dereferences it.
  plain.release();
  return std::make_unique<TLSStream>(std::unique_ptr<SocketStream>(socket), std::move(ctx), host);
}

}  // namespace crontab::rpc
