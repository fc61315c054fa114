#include "testing/hprose/fake_hprose_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "gsdkclient/hprose/io/codec.h"

namespace crontab::fakes {

struct FakeHproseServer::Conn {
  Conn(int f, int i, std::function<void(const Conn&)> gate, SSL* s = nullptr)
      : fd(f), index(i), beforeRead(std::move(gate)), ssl(s) {}
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  // TLS: the socket is non-blocking and every SSL call holds sslMu, so that
  // a reply written by another thread never meets a read inside OpenSSL.
  // Returns the bytes moved, 0 at the end of the stream or on an error.
  template <typename F>
  int TLSCall(F op) {
    for (;;) {
      int r, code;
      {
        std::lock_guard lock(sslMu);
        r = op();
        code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      }
      if (r > 0) return r;
      if (shut) return 0;
      short events = code == SSL_ERROR_WANT_READ    ? POLLIN
                     : code == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                    : 0;
      if (events == 0) return 0;
      pollfd p{fd, events, 0};
      ::poll(&p, 1, 200);
    }
  }
  bool Handshake() {
    if (ssl == nullptr) return true;
    return TLSCall([this] { return SSL_accept(ssl); }) > 0;
  }

  // Reads through a buffer: a burst of small frames costs one system call.
  // The replies kept by Reply go out before the read waits for more.
  bool ReadFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos == end) {
        Flush();
        beforeRead(*this);
        ssize_t k;
        if (ssl != nullptr) {
          k = TLSCall([this] { return SSL_read(ssl, in.data(), static_cast<int>(in.size())); });
        } else {
          k = ::recv(fd, in.data(), in.size(), 0);
        }
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        pos = 0;
        end = static_cast<size_t>(k);
      }
      size_t k = std::min(n - got, end - pos);
      std::memcpy(buf + got, in.data() + pos, k);
      pos += k;
      got += k;
    }
    return true;
  }
  void Write(const std::string& bytes) {
    std::lock_guard lock(writeMu);
    size_t put = 0;
    while (put < bytes.size()) {
      if (ssl != nullptr) {
        int k = TLSCall([&] {
          return SSL_write(ssl, bytes.data() + put, static_cast<int>(bytes.size() - put));
        });
        if (k <= 0) return;
        put += static_cast<size_t>(k);
        continue;
      }
      ssize_t k = ::send(fd, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      put += static_cast<size_t>(k);
    }
  }
  // For the connection's thread: keeps a reply while requests already read
  // wait to be answered, so that one write carries the replies of a burst;
  // the last one read sends them all.
  void Reply(const std::string& frame) {
    out += frame;
    if (pos == end || out.size() >= 64 * 1024) Flush();
  }
  void Flush() {
    if (out.empty()) return;
    Write(out);
    out.clear();
  }
  void Shutdown() {
    shut = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  const int index;
  const std::function<void(const Conn&)> beforeRead;  // waits while reading is paused
  SSL* const ssl;                                     // null without TLS
  std::mutex sslMu;
  std::atomic<bool> shut{false};
  std::mutex writeMu;
  // Used by the connection's thread only.
  std::vector<char> in = std::vector<char>(64 * 1024);
  size_t pos = 0;
  size_t end = 0;
  std::string out;  // replies kept by Reply
};

namespace {

void PutWord(std::string& out, uint32_t w) {
  out.push_back(static_cast<char>(w >> 24));
  out.push_back(static_cast<char>(w >> 16));
  out.push_back(static_cast<char>(w >> 8));
  out.push_back(static_cast<char>(w));
}

uint32_t GetWord(const char* b) {
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

void DecodeCall(FakeHproseServer::Request& req) {
  std::string_view call = req.body;
  if (!call.empty() && call.front() != 'C') {
    size_t zero = call.find('\0');
    if (zero != std::string_view::npos) {
      req.prefix = std::string(call.substr(0, zero));
      call.remove_prefix(zero + 1);
    }
  }
  hprose::Reader r(call);
  Result<char> tag = r.ReadTag();
  if (!tag.ok() || *tag != 'C') {
    req.decodeError = "not a call";
    return;
  }
  Result<std::string> name = r.ReadString();
  if (!name.ok()) {
    req.decodeError = name.error().text();
    return;
  }
  req.method = *name;
  if (r.Peek() == 'a') {
    r.ResetReferences();
    hprose::Value::List args;
    if (Error e = r.Read(args)) {
      req.decodeError = e.text();
      return;
    }
    req.args = std::move(args);
    if (r.Peek() == 't') {
      (void)r.ReadTag();
      req.byRef = true;
    }
  }
  Result<char> end = r.ReadTag();
  if (!end.ok() || *end != 'z' || !r.AtEnd()) req.decodeError = "call does not end in z";
}

}  // namespace

// HTTP mode: the cpp-httplib server and the thread that runs it.
struct FakeHproseServer::HTTP {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

namespace {

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

FakeHproseServer::FakeHproseServer() : FakeHproseServer(Options{}) {}

FakeHproseServer::FakeHproseServer(Options options) : options_(std::move(options)) {
  script_ = [](const Request& r) { return Action::Reply(r.body); };
  const bool tls = !options_.certFile.empty() && !options_.keyFile.empty();
  // OpenSSL writes the server's sockets with write() (handshakes, session
  // tickets, close-notify, replies; httplib's too), which raises SIGPIPE when
  // the client has gone, as tests' clients do on purpose: the signal would
  // end the whole test process. A test server only; the client's own TLS
  // writes block the signal themselves.
  if (tls) std::signal(SIGPIPE, SIG_IGN);
  if (options_.kind == Options::Kind::kHTTP) {
    startHTTP(0);
  } else {
    if (tls) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == nullptr ||
          SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        throw std::runtime_error("fake server: cannot load the TLS certificate");
      }
      tls_ = ctx;
    }
    listenOn(0);
  }
  timerThread_ = std::thread([this] { timerLoop(); });
}

FakeHproseServer::~FakeHproseServer() {
  Stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timerCv_.notify_all();
  timerThread_.join();
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  if (options_.kind == Options::Kind::kUnix) ::unlink(options_.unixPath.c_str());
}

std::string FakeHproseServer::URI() const {
  switch (options_.kind) {
    case Options::Kind::kUnix:
      return "unix://" + options_.unixPath;
    case Options::Kind::kHTTP:
      return std::string(options_.certFile.empty() ? "http" : "https") +
             "://127.0.0.1:" + std::to_string(port_) + "/";
    case Options::Kind::kTCP:
      break;
  }
  return "tcp4://127.0.0.1:" + std::to_string(port_) + "/";
}

void FakeHproseServer::listenOn(uint16_t port) {
  if (options_.kind == Options::Kind::kUnix) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || options_.unixPath.size() >= sizeof addr.sun_path) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("fake server: bad unix socket");
    }
    std::memcpy(addr.sun_path, options_.unixPath.data(), options_.unixPath.size());
    ::unlink(options_.unixPath.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("fake server: bind/listen failed: ") +
                               std::strerror(errno));
    }
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("fake server: bind/listen failed: ") +
                             std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void FakeHproseServer::startHTTP(uint16_t port) {
  auto h = std::make_unique<HTTP>();
  if (options_.certFile.empty()) {
    h->server = std::make_unique<httplib::Server>();
  } else {
    h->server =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  }
  // Replies go out as headers and body in two writes: without no-delay the
  // second waits for the client's delayed acknowledgement.
  h->server->set_tcp_nodelay(true);
  // Enough workers for every test that holds many requests at once.
  h->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  h->server->Post(".*", [this](const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.body = in.body;
    for (const auto& [name, value] : in.headers) req.headers.emplace(name, value);
    DecodeCall(req);
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
    }
    auto released = std::make_shared<bool>(false);
    Action a = handle(req, [this, released](const Action&) -> std::function<void()> {
      return [this, released] {
        {
          std::lock_guard l(mu_);
          *released = true;
        }
        cv_.notify_all();
      };
    });
    // Waits until `ready` or until the server lets go of its connections.
    auto park = [&](const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until) {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, until,
                     [&] { return ready() || stopping_ || generation_ != generation; });
    };
    const auto forever = std::chrono::steady_clock::time_point::max();
    switch (a.kind) {
      case Action::Kind::kNoReply:
        park([] { return false; }, forever);
        return;
      case Action::Kind::kHold:
        park([&] { return *released; }, forever);
        break;
      case Action::Kind::kClose:
        // Announces a body and ends the connection before any of it.
        out.set_content_provider(1024, "application/hprose",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case Action::Kind::kReply:
      case Action::Kind::kRaw:
        if (a.delay.count() > 0) {
          park([] { return false; }, std::chrono::steady_clock::now() + a.delay);
        }
        break;
    }
    out.status = a.status;
    for (const auto& [name, value] : a.headers) out.set_header(name, value);
    if (in.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      out.set_header("Content-Encoding", "gzip");
      out.set_content(Gzip(a.body), "application/hprose");
    } else {
      out.set_content(a.body, "application/hprose");
    }
  });
  if (port == 0) {
    int bound = h->server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("fake server: http bind failed");
    port_ = static_cast<uint16_t>(bound);
  } else if (!h->server->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("fake server: http bind failed");
  }
  h->thread = std::thread([srv = h->server.get()] { srv->listen_after_bind(); });
  // cpp-httplib's stop() does nothing until the listening loop runs: a Stop
  // right after the start would otherwise wait for good.
  while (!h->server->is_running()) std::this_thread::yield();
  http_ = std::move(h);
}

FakeHproseServer::Action FakeHproseServer::handle(
    Request& req, const std::function<std::function<void()>(const Action&)>& hold) {
  Script script;
  {
    std::lock_guard lock(mu_);
    script = script_;
  }
  Action a = script(req);
  // A request is recorded once its reply is arranged, so that a test that
  // has seen n requests can rely on their held replies being there.
  {
    std::lock_guard lock(mu_);
    if (record_) requests_.push_back(req);
    if (a.kind == Action::Kind::kHold) held_.push_back(hold(a));
  }
  cv_.notify_all();
  return a;
}

void FakeHproseServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(ssl, fd);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::lock_guard lock(mu_);
    auto c = std::make_shared<Conn>(
        fd, accepted_++, [this](const Conn& conn) { awaitReading(conn); }, ssl);
    conns_.push_back(c);
    connThreads_.emplace_back([this, c] { serve(c); });
  }
}

void FakeHproseServer::serve(const std::shared_ptr<Conn>& c) {
  if (!c->Handshake()) return;
  for (;;) {
    char head[4];
    if (!c->ReadFull(head, 4)) return;
    Request req;
    req.connection = c->index;
    uint32_t word = GetWord(head);
    req.fullDuplex = (word & 0x80000000u) != 0;
    uint32_t length = word;
    req.id = word;
    if (req.fullDuplex) {
      if (!c->ReadFull(head, 4)) return;
      req.id = GetWord(head);
      length = word & 0x7fffffffu;
    }
    req.body.resize(length);
    if (length > 0 && !c->ReadFull(req.body.data(), length)) return;
    DecodeCall(req);
    Action a = handle(req, [&](const Action& held) -> std::function<void()> {
      return [this, c, req, held] { send(c, req, held); };
    });
    switch (a.kind) {
      case Action::Kind::kNoReply:
      case Action::Kind::kHold:
        break;
      case Action::Kind::kClose:
        c->Flush();
        c->Shutdown();
        return;
      case Action::Kind::kRaw:
        c->Flush();
        c->Write(a.body);
        break;
      case Action::Kind::kReply:
        if (a.delay.count() <= 0) {
          c->Reply(frameOf(req, a));
        } else {
          std::lock_guard lock(mu_);
          timers_.emplace(std::chrono::steady_clock::now() + a.delay,
                          [this, c, req, a] { send(c, req, a); });
          timerCv_.notify_all();
        }
        break;
    }
  }
}

void FakeHproseServer::send(const std::shared_ptr<Conn>& c, const Request& req, const Action& a) {
  c->Write(frameOf(req, a));
}

std::string FakeHproseServer::frameOf(const Request& req, const Action& a) {
  std::string frame;
  frame.reserve(a.body.size() + 8);
  const auto n = static_cast<uint32_t>(a.body.size());
  if (a.withoutFlag || !req.fullDuplex) {
    PutWord(frame, n);
  } else {
    PutWord(frame, n | 0x80000000u);
    PutWord(frame, req.id);
  }
  frame += a.body;
  return frame;
}

void FakeHproseServer::timerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timerCv_.wait_until(lock, due);
      continue;
    }
    auto fire = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    fire();
    lock.lock();
  }
}

void FakeHproseServer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeHproseServer::SetMethods(std::map<std::string, Method> methods) {
  SetScript([methods = std::move(methods)](const Request& r) {
    auto it = methods.find(r.method);
    if (it == methods.end()) return Action::Reply(ErrorOf("Can't find this method " + r.method));
    return it->second(r);
  });
}

std::string FakeHproseServer::ResultOf(const hprose::Value& v) {
  hprose::Writer w;
  w.WriteTag('R');
  w.WriteValue(v);
  w.WriteTag('z');
  return w.Take();
}

std::string FakeHproseServer::ErrorOf(const std::string& text) {
  hprose::Writer w;
  w.WriteTag('E');
  w.WriteString(text);
  w.WriteTag('z');
  return w.Take();
}

void FakeHproseServer::SetRecordRequests(bool on) {
  std::lock_guard lock(mu_);
  record_ = on;
}

std::vector<FakeHproseServer::Request> FakeHproseServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHproseServer::RequestCount() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHproseServer::WaitForRequests(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return requests_.size() >= n; });
}

size_t FakeHproseServer::ReleaseHeld(bool reverse) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  if (reverse) std::reverse(held.begin(), held.end());
  for (auto& f : held) f();
  return held.size();
}

void FakeHproseServer::PauseReading(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void FakeHproseServer::awaitReading(const Conn& c) {
  std::unique_lock lock(mu_);
  // A shut-down connection must not wait: its thread has to see the end.
  cv_.wait(lock, [&] { return !paused_ || c.shut || stopping_; });
}

void FakeHproseServer::CloseConnections() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    for (auto& c : conns_) c->Shutdown();
  }
  cv_.notify_all();
}

int FakeHproseServer::ConnectionCount() {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FakeHproseServer::stopListening() {
  if (listenFd_ < 0) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void FakeHproseServer::Stop() {
  if (http_) {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
    http_->server->stop();
    http_->thread.join();
    http_.reset();
    return;
  }
  stopListening();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Shutdown();
    threads.swap(connThreads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  conns_.clear();
  held_.clear();
  timers_.clear();
}

void FakeHproseServer::Start() {
  if (options_.kind == Options::Kind::kHTTP) {
    if (!http_) startHTTP(port_);
    return;
  }
  if (listenFd_ >= 0) return;
  listenOn(port_);
}

}  // namespace crontab::fakes
