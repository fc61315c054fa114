/*
 * Wraps blocking POSIX sockets for the TCP transports: it looks up addresses, sets socket options
 * and moves bytes, turning failed system calls into Errors. Gathered writes share sendParts, which
 * makes one sendmsg; WriteParts repeats it until everything is out, while TryWriteParts makes a
 * single attempt that never waits. A connection's state is just a constant descriptor and
 * description, so a reading and a writing thread need no lock between them. Failing socket calls
 * have errno copied at once, since building the message could overwrite it.
 */
#include "gsdkclient/hprose/rpc/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "gsdkclient/hprose/rpc/errors.h"
#include "utils/host.h"

namespace crontab::rpc {

// GNU strerror_r returns the text, not necessarily in buf.
std::string ErrnoText(int errnum) {
  char buf[256];
  // The text is copied into a string because it may lie in buf, which ends with this function.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view prefix, int errnum, ErrorCode code) {
  std::string text(prefix);
  text += ErrnoText(errnum);
  // The errno value travels with the text, so callers can test the cause without parsing the
  // message.
  return Error::WithPayload(code, std::move(text), SystemError{errnum});
}

// Takes over fd: the destructor closes it, so the caller must not.
Conn::Conn(int fd, std::string description) : fd_(fd), description_(std::move(description)) {}

Conn::~Conn() { ::close(fd_); }

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    // May be fewer than n bytes; callers that need a full buffer must read again. 0 is the end of
    // the stream.
    if (got >= 0) return static_cast<size_t>(got);
    const int err = errno;
    if (err == EINTR) continue;
    return SysError("read " + description_ + ": ", err);
  }
}

Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE, which would by
    // default end the process.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return SysError("write " + description_ + ": ", err);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Error();
}

Result<size_t> Conn::sendParts(std::span<const std::string_view> parts, size_t skip,
                               int flags) {
  constexpr size_t kMaxParts = 1024;  // the system's limit (IOV_MAX) on Linux
  std::array<iovec, kMaxParts> iov;
  size_t n = 0;
  for (size_t i = 0; i < parts.size() && n < kMaxParts; ++i) {
    std::string_view part = parts[i];
    // Only the first part can have been partly sent by an earlier write.
    if (i == 0) part.remove_prefix(skip);
    // Empty parts take no slot. The const_cast is needed because iovec has no const form; sendmsg
    // only reads the bytes.
    if (!part.empty()) iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  if (n == 0) return size_t{0};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
    if (put >= 0) return static_cast<size_t>(put);
    const int err = errno;
    if (err == EINTR) continue;
    if ((flags & MSG_DONTWAIT) != 0 && (err == EAGAIN || err == EWOULDBLOCK)) return size_t{0};
    return SysError("write " + description_ + ": ", err);
  }
}

Result<size_t> Conn::TryWriteParts(std::span<const std::string_view> parts) {
  return sendParts(parts, 0, MSG_DONTWAIT);
}

Error Conn::WriteParts(std::span<const std::string_view> parts) {
  size_t next = 0;  // the first part not wholly written
  size_t done = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    Result<size_t> put = sendParts(parts.subspan(next), done, 0);
    // Some bytes may already have gone out, and the count is not reported, so the caller cannot
    // resume the write.
    if (!put.ok()) return put.error();
    // Nothing left but empty parts.
    if (*put == 0) break;
    // Steps past what went out: whole parts, then into the first one left.
    size_t left = *put;
    // With parts of 3, 0 and 5 bytes and 4 bytes taken, this passes the first two parts and leaves
    // left = 1, so done becomes 1 and the next write starts at the second byte of the third part.
    while (next < parts.size() && left >= parts[next].size() - done) {
      left -= parts[next].size() - done;
      ++next;
      done = 0;
    }
    done += left;
  }
  return Error();
}

void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

namespace {

Error SetOpt(int fd, int level, int name, const void* value, socklen_t len,
             const std::string& what) {
  if (::setsockopt(fd, level, name, value, len) != 0) {
    const int err = errno;
    return SysError("setsockopt " + what + ": ", err);
  }
  return Error();
}

}  // namespace

Error ApplyTCPOptions(int fd, const TCPOptions& o) {
  linger l{};
  // Linger 0 differs from a negative value: it turns lingering on with no wait, so close drops
  // unsent data and resets the connection.
  l.l_onoff = o.Linger >= 0 ? 1 : 0;
  l.l_linger = o.Linger >= 0 ? o.Linger : 0;
  if (Error e = SetOpt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l, "linger")) return e;
  int one = o.NoDelay ? 1 : 0;
  if (Error e = SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, "nodelay")) return e;
  int ka = o.KeepAlive ? 1 : 0;
  if (Error e = SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, sizeof ka, "keepalive")) return e;
  if (o.KeepAlivePeriod.count() > 0) {
    // Whole seconds, rounded up, for both the idle time and the interval.
    auto secs = std::chrono::ceil<std::chrono::seconds>(o.KeepAlivePeriod).count();
    // Linux accepts at most 32,767 seconds here. 1.5 s becomes 2; 12 hours (43,200 s) becomes
    // 32,767.
    int s = static_cast<int>(std::min<long long>(secs, 32767));
    if (Error e = SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s, "keepalive period")) return e;
    if (Error e = SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s, "keepalive period")) {
      return e;
    }
  }
  if (o.ReadBuffer > 0) {
    if (Error e = SetOpt(fd, SOL_SOCKET, SO_RCVBUF, &o.ReadBuffer, sizeof o.ReadBuffer, "rcvbuf")) {
      return e;
    }
  }
  if (o.WriteBuffer > 0) {
    if (Error e =
            SetOpt(fd, SOL_SOCKET, SO_SNDBUF, &o.WriteBuffer, sizeof o.WriteBuffer, "sndbuf")) {
      return e;
    }
  }
  return Error();
}

// Frees the whole linked list, not just its first entry.
void AddrInfoFree::operator()(addrinfo* a) const { ::freeaddrinfo(a); }

Result<AddrList> ResolveTCP(const std::string& network, const std::string& address,
                            const std::string& prefix) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Error(ErrorCode::kNotSent, prefix + "unknown network " + network);
  }
  std::string host, port;
  if (!utils::SplitHostPort(address, host, port)) {
    return Error(ErrorCode::kNotSent, prefix + "address " + address + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Without the type and protocol, getaddrinfo would list an address once for each kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // An empty host, as in ":5000", is passed as null, which without AI_PASSIVE means the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Error(ErrorCode::kNotSent, prefix + "lookup " + host + ": " + why);
  }
  return AddrList(found);
}

}  // namespace crontab::rpc
