/*
 * Carries calls over a pool of sockets and opens the connections that pool needs. A call goes
 * through SendAndReceive to the current pool, which gets new connections from createConn; that
 * dials the client's current URI with the function supplied by the TCP or Unix client and adds TLS
 * if configured. One mutex guards the pool pointer, the TLS state and the reply limit, and is not
 * held while dialling or exchanging data.
 */
#include "gsdkclient/hprose/rpc/socket_client.h"

#include "gsdkclient/hprose/rpc/url.h"
#include "utils/host.h"

namespace crontab::rpc {

socketTransport::socketTransport(BaseClient& client, DialFunc dial)
    : client_(client), dial_(std::move(dial)) {
  MutexLock lock(&mu_);
  pool_ = newPool();
}

socketTransport::~socketTransport() { Close(); }

// The pool's dial function captures this transport by raw pointer, so the pool must not dial once
// the transport is gone.
std::shared_ptr<halfDuplexSocketTransport> socketTransport::newPool() {
  return std::make_shared<halfDuplexSocketTransport>(
      [this](Deadline deadline) { return createConn(deadline); });
}

FilterResult socketTransport::SendAndReceive(std::string_view request, ClientContext& ctx) {
  return pool()->SendAndReceive(request, ctx);
}

void socketTransport::Close() { pool()->Close(); }

std::shared_ptr<halfDuplexSocketTransport> socketTransport::pool() {
  MutexLock lock(&mu_);
  return pool_;
}

void socketTransport::resetPool() {
  auto fresh = newPool();
  std::shared_ptr<halfDuplexSocketTransport> old;
  {
    MutexLock lock(&mu_);
    // Set under the same lock that publishes the new pool, so a concurrent SetMaxReplySize cannot
    // be lost between the two.
    fresh->SetMaxReplySize(maxReply_);
    old = std::move(pool_);
    pool_ = fresh;
  }
  // Calls still running on the old one keep it alive until they end.
  old->Close();
}

void socketTransport::SetMaxReplySize(size_t n) {
  MutexLock lock(&mu_);
  maxReply_ = n;
  pool_->SetMaxReplySize(n);
}

std::optional<TLSConfig> socketTransport::TLSClientConfig() {
  MutexLock lock(&mu_);
  return tls_;
}

void socketTransport::SetTLSClientConfig(std::optional<TLSConfig> config) {
  MutexLock lock(&mu_);
  tls_ = std::move(config);
  // Drops the context built from the old settings; the next connection builds one from the new.
  tlsContext_.reset();
}

Result<std::unique_ptr<Stream>> socketTransport::createConn(Deadline deadline) {
  Result<rpc::URL> u = ParseURL(client_.URI());
  if (!u.ok()) return u.error();
  auto plain = dial_(*u, options, deadline);
  if (!plain.ok()) return plain.error();
  std::shared_ptr<const TLSClientContext> ctx;
  {
    MutexLock lock(&mu_);
    if (!tls_) return std::move(*plain);
    if (!tlsContext_) {
      // A failure leaves tlsContext_ empty, so the next connection tries again.
      auto made = TLSClientContext::Make(*tls_);
      if (!made.ok()) return made.error();
      tlsContext_ = *made;
    }
    // Copied so that the handshake runs unlocked and keeps its context even if the settings change
    // meanwhile.
    ctx = tlsContext_;
  }
  // The name checked against the certificate, unless the settings give one:
  // the TCP host; none for a Unix socket (the chain is still verified).
  std::string host;
  if (u->Scheme != "unix") {
    std::string port;
    if (!utils::SplitHostPort(u->Host, host, port)) host = u->Host;
  }
  return ClientTLS(std::move(*plain), std::move(ctx), host);
}

SocketClient::SocketClient(socketTransport::DialFunc dial)
    : transport_(Install(std::make_unique<socketTransport>(*this, std::move(dial)))),
      ReadBuffer(transport_.options.ReadBuffer),
      WriteBuffer(transport_.options.WriteBuffer) {}

TCPClient::TCPClient(const std::vector<std::string>& uris)
    : SocketClient([](const rpc::URL& u, const TCPOptions& o, Deadline deadline) {
        return DialStream(u.Scheme, u.Host, o, deadline);
      }),
      Linger(socket().options.Linger),
      NoDelay(socket().options.NoDelay),
      KeepAlive(socket().options.KeepAlive),
      KeepAlivePeriod(socket().options.KeepAlivePeriod) {
  TCPClient::SetURIList(uris);
}

void TCPClient::SetURIList(const std::vector<std::string>& uris) {
  // Checked first, so a list with a wrong scheme throws before the current one is replaced.
  CheckAddresses(uris, {"tcp", "tcp4", "tcp6"});
  BaseClient::SetURIList(uris);
}

UnixClient::UnixClient(const std::vector<std::string>& uris)
    : SocketClient([](const rpc::URL& u, const TCPOptions& o, Deadline deadline) {
        // A URI parsed without a path supplies the socket file through its opaque part.
        const std::string path = u.Path.empty() ? u.Opaque : u.Path;
        return DialUnixStream(u.Scheme, path, o.ReadBuffer, o.WriteBuffer, deadline);
      }) {
  UnixClient::SetURIList(uris);
}

void UnixClient::SetURIList(const std::vector<std::string>& uris) {
  CheckAddresses(uris, {"unix"});
  BaseClient::SetURIList(uris);
}

}  // namespace crontab::rpc
