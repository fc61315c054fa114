#include "gsdkclient/hprose/rpc/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "gsdkclient/hprose/rpc/cancel.h"
#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/limiter.h"
#include "utils/curl.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

std::atomic<bool> DisableGlobalCookie{false};

std::string CanonicalHeaderKey(std::string name) {
  bool upper = true;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return name;
}

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;

// A cookie jar: a curl share of cookie data, locked for curl's threads.
class CookieJar {
 public:
  CookieJar() {
    utils::CurlGlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieJar::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  }
  ~CookieJar() { curl_share_cleanup(share_); }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  CURLSH* share() const { return share_; }

 private:
  // libcurl pairs these calls at run time, out of the analysis' sight.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CookieJar*>(self)->mu_[data % kLocks].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CookieJar*>(self)->mu_[data % kLocks].Unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  Mutex mu_[kLocks];
  CURLSH* share_;
};

std::shared_ptr<CookieJar> SharedJar() {
  // Lives as long as the process: clients made at any time share it.
  static const auto jar = std::make_shared<CookieJar>();
  return jar;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Results of libcurl that mean no connection to the server came about: the
// name did not resolve, the connect failed, or TLS was not agreed.
bool NoConnection(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The HTTP transport of one client: its settings, its idle easy handles and
// its in-flight limiter.
class httpTransport final : public Transport {
 public:
  explicit httpTransport(BaseClient& client)
      : client_(client), jar_(DisableGlobalCookie ? std::make_shared<CookieJar>() : SharedJar()) {}
  ~httpTransport() override { Close(); }

  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) override;
  void Close() override {
    std::vector<handle> idle;  // cleaned up outside the lock
    MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
  }

  Limiter limiter;
  HeaderMap header;  // HTTPClient::Header; written before the first call
  Mutex mu_;
  std::optional<TLSConfig> tls GUARDED_BY(mu_);
  uint64_t tlsGeneration GUARDED_BY(mu_) = 0;  // counts changes of `tls`
  bool keepAlive GUARDED_BY(mu_) = true;
  bool compression GUARDED_BY(mu_) = false;
  int maxIdle GUARDED_BY(mu_) = 10;
  size_t maxReply GUARDED_BY(mu_) = size_t{8} << 20;

 private:
  struct exchange {
    std::string body;
    size_t maxReply = 0;
    bool tooLarge = false;
    HeaderMap headers;
    size_t headerBytes = 0;
    std::atomic<bool> canceled{false};  // set by the call's canceler
  };
  static size_t onBody(char* data, size_t size, size_t n, void* userdata);
  // libcurl's progress callback: ends the transfer once canceled. libcurl
  // calls it while it waits too (about once a second at the least).
  static int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t onHeader(char* data, size_t size, size_t n, void* userdata);
  // An idle handle keeps the options set when it was made (the cookie jar,
  // the TLS settings of its generation); a call sets the rest and clears its
  // own pointers afterwards. No curl_easy_reset: libcurl drops the cookie
  // engine's file list on a reset without freeing it.
  struct handle {
    utils::CurlEasy easy;
    uint64_t tlsGeneration = 0;
  };
  handle takeHandle() EXCLUDES(mu_);
  void giveBack(handle h) EXCLUDES(mu_);

  BaseClient& client_;  // for the current URI; outlives the transport
  const std::shared_ptr<CookieJar> jar_;
  std::vector<handle> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

int httpTransport::onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<exchange*>(userdata)->canceled.load() ? 1 : 0;
}

size_t httpTransport::onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<exchange*>(userdata);
  const size_t len = size * n;
  if (len > x->maxReply - std::min(x->maxReply, x->body.size())) {
    x->tooLarge = true;
    return 0;  // aborts the transfer
  }
  x->body.append(data, len);
  return len;
}

size_t httpTransport::onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<exchange*>(userdata);
  const size_t len = size * n;
  x->headerBytes += len;
  if (x->headerBytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->headers.clear();  // a new response (after an interim one) starts
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->headers[CanonicalHeaderKey(std::string(line.substr(0, colon)))].emplace_back(value);
  return len;
}

httpTransport::handle httpTransport::takeHandle() {
  std::optional<TLSConfig> tlsConfig;
  uint64_t generation = 0;
  {
    MutexLock lock(&mu_);
    while (!idle_.empty()) {
      handle h = std::move(idle_.back());
      idle_.pop_back();
      if (h.tlsGeneration == tlsGeneration) return h;
    }
    tlsConfig = tls;
    generation = tlsGeneration;
  }
  handle h{utils::NewCurlEasy(), generation};
  CURL* e = h.easy.get();
  if (e == nullptr) return h;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &httpTransport::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &httpTransport::onHeader);
  curl_easy_setopt(e, CURLOPT_SHARE, jar_->share());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine on; no file is read
  if (tlsConfig) {
    if (!tlsConfig->CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tlsConfig->CAFile.c_str());
    if (!tlsConfig->CertFile.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, tlsConfig->CertFile.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, tlsConfig->KeyFile.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tlsConfig->InsecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tlsConfig->InsecureSkipVerify ? 0L : 2L);
  }
  return h;
}

void httpTransport::giveBack(handle h) {
  MutexLock lock(&mu_);
  // A handle not kept is cleaned up with the parameter, after the lock.
  if (!closed_ && h.tlsGeneration == tlsGeneration && static_cast<int>(idle_.size()) < maxIdle) {
    idle_.push_back(std::move(h));
  }
}

FilterResult httpTransport::SendAndReceive(std::string_view request, ClientContext& ctx) {
  const Deadline deadline = DeadlineIn(ctx.settings.Timeout);
  {
    MutexLock lock(&limiter.mu);
    if (!limiter.LimitUntil(deadline)) return FilterResult{{}, ErrTimeout};
  }
  struct unlimit {
    Limiter& l;
    ~unlimit() {
      MutexLock lock(&l.mu);
      l.Unlimit();
    }
  } counted{limiter};

  exchange x;
  bool keep, compress;
  {
    MutexLock lock(&mu_);
    if (closed_) return FilterResult{{}, ErrClientIsAlreadyClosed};
    keep = keepAlive;
    compress = compression;
    x.maxReply = maxReply;
  }
  const std::string uri = client_.URI();

  // Headers: the client's, the call's, then the content type in place of any.
  utils::CurlSlist headers;
  auto add = [&](const HeaderMap& m) -> Error {
    for (const auto& [name, values] : m) {
      const std::string key = CanonicalHeaderKey(name);
      if (key == "Content-Type" || key == "Content-Length") continue;
      for (const auto& v : values) {
        if (HasLineBreak(key) || HasLineBreak(v) || key.find(':') != std::string::npos) {
          return Error(ErrorCode::kNotSent, "Post \"" + uri + "\": invalid header " + key);
        }
        if (!utils::CurlSlistAppend(headers, key + ": " + v)) {
          return Error(ErrorCode::kNotSent, "Post \"" + uri + "\": out of memory");
        }
      }
    }
    return Error();
  };
  if (Error e = add(header)) return FilterResult{{}, e};
  if (auto it = ctx.UserData().find("httpHeader"); it != ctx.UserData().end()) {
    if (const auto* m = std::any_cast<HeaderMap>(&it->second)) {
      if (Error e = add(*m)) return FilterResult{{}, e};
    }
  }
  for (const char* line : {"Content-Type: application/hprose", "Expect:"}) {
    if (!utils::CurlSlistAppend(headers, line)) {
      return FilterResult{{}, Error(ErrorCode::kNotSent, "Post \"" + uri + "\": out of memory")};
    }
  }

  handle taken = takeHandle();
  CURL* h = taken.easy.get();
  if (h == nullptr) {
    return FilterResult{{},
                        Error(ErrorCode::kNotSent, "Post \"" + uri + "\": curl_easy_init failed")};
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, uri.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(std::min<int64_t>(left.count(), LONG_MAX))));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, compress ? "" : nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &httpTransport::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc;
  {
    // An aborted transfer's connection is closed by libcurl, not reused.
    CancelScope cancel(ctx.settings.Cancel, [&x] { x.canceled.store(true); });
    rc = curl_easy_perform(h);
  }
  // Forget this call's buffers and header list before the handle is shared
  // again; the handle keeps its connection for the next request.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  // Bytes of this request put on a connection, and the errno of a failed
  // connect: read before the handle is shared again.
  long sent = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  giveBack(std::move(taken));

  ctx.UserData()["httpHeader"] = std::move(x.headers);
  if (rc == CURLE_OK) return FilterResult{std::move(x.body), Error()};
  if (rc == CURLE_OPERATION_TIMEDOUT) return FilterResult{std::move(x.body), ErrTimeout};
  if (rc == CURLE_ABORTED_BY_CALLBACK && x.canceled.load()) return FilterResult{{}, ErrCanceled};
  if (x.tooLarge) {
    return FilterResult{
        {},
        Error(ErrorCode::kMaybeSent, "Post \"" + uri + "\": reply body exceeds the limit of " +
                                         std::to_string(x.maxReply) + " bytes")};
  }
  if (x.headerBytes > kMaxHeaderBytes) {
    return FilterResult{
        {}, Error(ErrorCode::kMaybeSent, "Post \"" + uri + "\": response headers too large")};
  }
  const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Unsent only when no connection came about and no byte of the request
  // went out (libcurl may have tried a reused connection first).
  const ErrorCode code =
      NoConnection(rc) && sent == 0 ? ErrorCode::kNotSent : ErrorCode::kMaybeSent;
  std::string text = "Post \"" + uri + "\": " + why;
  Error err = osErrno != 0 ? Error::WithPayload(code, std::move(text),
                                                SystemError{static_cast<int>(osErrno)})
                           : Error(code, std::move(text));
  return FilterResult{std::move(x.body), std::move(err)};
}

HTTPClient::HTTPClient(const std::vector<std::string>& uris)
    : transport_(Install(std::make_unique<httpTransport>(*this))), Header(transport_.header) {
  HTTPClient::SetURIList(uris);
}

void HTTPClient::SetURIList(const std::vector<std::string>& uris) {
  if (CheckAddresses(uris, {"http", "https"}) == "https") SetTLSClientConfig(TLSConfig{});
  BaseClient::SetURIList(uris);
}

std::optional<TLSConfig> HTTPClient::TLSClientConfig() {
  MutexLock lock(&transport_.mu_);
  return transport_.tls;
}
void HTTPClient::SetTLSClientConfig(std::optional<TLSConfig> config) {
  MutexLock lock(&transport_.mu_);
  transport_.tls = std::move(config);
  ++transport_.tlsGeneration;  // idle handles of the old settings are not used again
}
int64_t HTTPClient::MaxConcurrentRequests() {
  MutexLock lock(&transport_.limiter.mu);
  return transport_.limiter.MaxConcurrentRequests;
}
void HTTPClient::SetMaxConcurrentRequests(int64_t n) {
  MutexLock lock(&transport_.limiter.mu);
  transport_.limiter.MaxConcurrentRequests = n;
  transport_.limiter.Broadcast();
}
bool HTTPClient::KeepAlive() {
  MutexLock lock(&transport_.mu_);
  return transport_.keepAlive;
}
void HTTPClient::SetKeepAlive(bool on) {
  MutexLock lock(&transport_.mu_);
  transport_.keepAlive = on;
}
bool HTTPClient::Compression() {
  MutexLock lock(&transport_.mu_);
  return transport_.compression;
}
void HTTPClient::SetCompression(bool on) {
  MutexLock lock(&transport_.mu_);
  transport_.compression = on;
}
int HTTPClient::MaxIdleConnsPerHost() {
  MutexLock lock(&transport_.mu_);
  return transport_.maxIdle;
}
void HTTPClient::SetMaxIdleConnsPerHost(int n) {
  MutexLock lock(&transport_.mu_);
  transport_.maxIdle = std::max(0, n);
}
void HTTPClient::SetMaxReplySize(size_t n) {
  MutexLock lock(&transport_.mu_);
  transport_.maxReply = n;
}

}  // namespace crontab::rpc
