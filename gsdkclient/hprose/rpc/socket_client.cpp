#include "gsdkclient/hprose/rpc/socket_client.h"

#include "gsdkclient/hprose/rpc/url.h"

namespace crontab::rpc {

SocketClient::SocketClient() : transport_(newTransport()) {
  SendAndReceive = [this](std::string_view request, ClientContext& ctx) {
    return transport()->SendAndReceive(request, ctx);
  };
}

std::shared_ptr<halfDuplexSocketTransport> SocketClient::newTransport() {
  return std::make_shared<halfDuplexSocketTransport>(
      [this](Deadline deadline) { return createConn(deadline); });
}

void SocketClient::shutdown() {
  WaitTasks();
  transport()->Close();
}

void SocketClient::Close() { transport()->Close(); }

std::shared_ptr<halfDuplexSocketTransport> SocketClient::transport() {
  MutexLock lock(&mu_);
  return transport_;
}

void SocketClient::resetTransport() {
  auto fresh = newTransport();
  std::shared_ptr<halfDuplexSocketTransport> old;
  {
    MutexLock lock(&mu_);
    fresh->SetMaxReplySize(maxReply_);
    old = std::move(transport_);
    transport_ = fresh;
  }
  // Calls still running on the old one keep it alive until they end.
  old->Close();
}

void SocketClient::SetMaxReplySize(size_t n) {
  MutexLock lock(&mu_);
  maxReply_ = n;
  transport_->SetMaxReplySize(n);
}

std::optional<TLSConfig> SocketClient::TLSClientConfig() {
  MutexLock lock(&mu_);
  return tls_;
}

void SocketClient::SetTLSClientConfig(std::optional<TLSConfig> config) {
  MutexLock lock(&mu_);
  tls_ = std::move(config);
  tlsContext_.reset();
}

Result<std::unique_ptr<Stream>> SocketClient::maybeTLS(std::unique_ptr<Stream> plain,
                                                       const std::string& host) {
  std::shared_ptr<const TLSClientContext> ctx;
  {
    MutexLock lock(&mu_);
    if (!tls_) return plain;
    if (!tlsContext_) {
      auto made = TLSClientContext::Make(*tls_);
      if (!made.ok()) return made.error();
      tlsContext_ = *made;
    }
    ctx = tlsContext_;
  }
  return ClientTLS(std::move(plain), std::move(ctx), host);
}

TCPClient::TCPClient(const std::vector<std::string>& uris) { TCPClient::SetURIList(uris); }

TCPClient::~TCPClient() { shutdown(); }

void TCPClient::SetURIList(const std::vector<std::string>& uris) {
  CheckAddresses(uris, {"tcp", "tcp4", "tcp6"});
  BaseClient::SetURIList(uris);
}

Result<std::unique_ptr<Stream>> TCPClient::createConn(Deadline deadline) {
  Result<rpc::URL> u = ParseURL(URI());
  if (!u.ok()) return u.error();
  TCPOptions o;
  o.Linger = Linger;
  o.NoDelay = NoDelay;
  o.KeepAlive = KeepAlive;
  o.KeepAlivePeriod = KeepAlivePeriod;
  o.ReadBuffer = ReadBuffer;
  o.WriteBuffer = WriteBuffer;
  auto s = DialStream(u->Scheme, u->Host, o, deadline);
  if (!s.ok()) return s.error();
  std::string host, port;
  if (!SplitHostPort(u->Host, host, port)) host = u->Host;
  return maybeTLS(std::move(*s), host);
}

UnixClient::UnixClient(const std::vector<std::string>& uris) { UnixClient::SetURIList(uris); }

UnixClient::~UnixClient() { shutdown(); }

void UnixClient::SetURIList(const std::vector<std::string>& uris) {
  CheckAddresses(uris, {"unix"});
  BaseClient::SetURIList(uris);
}

Result<std::unique_ptr<Stream>> UnixClient::createConn(Deadline deadline) {
  Result<rpc::URL> u = ParseURL(URI());
  if (!u.ok()) return u.error();
  const std::string path = u->Path.empty() ? u->Opaque : u->Path;
  auto s = DialUnixStream(u->Scheme, path, ReadBuffer, WriteBuffer, deadline);
  if (!s.ok()) return s.error();
  // No host to check: the chain is verified, and the name when the settings
  // give one.
  return maybeTLS(std::move(*s), "");
}

}  // namespace crontab::rpc
