/*
 * Fetches one URL at a time over libcurl and finds the host's own IPv4 address. Request sets up
 * the easy handle afresh, drives it through the multi handle until it finishes or is aborted, and
 * turns status and transfer code into a Reply or an Error. The multi interface is used because its
 * poll can be woken from another thread, which is how Abort interrupts a request. Append collects
 * the body in a Sink that lives on Request's stack.
 */
#include "agollo/requester.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "agollo/limits.h"
#include "agollo/sign.h"
#include "pkg/clock/clock.h"
#include "utils/curl.h"

namespace crontab::agollo {
namespace {

// Where the write callback puts a reply's body.
struct Sink {
  CURL* easy = nullptr;
  std::string body;
  bool too_long = false;
};

// Keeps the body of a 200 reply up to kMaxReplyBytes. Any other reply is an
// error whatever its body says, so reading stops at its first byte (a proxy's
// page may be long, or endless).
size_t Append(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  // Returning 0 makes libcurl end the transfer with a write error. Request looks at the status
  // before the transfer code, so the caller still sees, say, "status 502".
  if (status != 200) return 0;
  // The body never grows past the limit, so the subtraction cannot wrap, whereas adding len to the
  // size could.
  if (len > kMaxReplyBytes - sink->body.size()) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// Called by libcurl for a new TLS context. It adds the file's certificates to the context's store,
// and any result but CURLE_OK fails the connection.
CURLcode AddTrustedCA(CURL*, void* ssl_ctx, void* ca_file) {
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx),
                                    static_cast<const char*>(ca_file), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool IsHttps(std::string_view url) { return url.rfind("https://", 0) == 0; }

}  // namespace

// The easy handle goes first: it may still be attached to the multi handle.
struct HttpRequester::Handles {
  // Members are destroyed in reverse order, so easy must stay declared after multi.
  utils::CurlMulti multi;
  utils::CurlEasy easy;
};

HttpRequester::HttpRequester(std::chrono::milliseconds timeout, RequestAccess access)
    : timeout_(timeout), access_(std::move(access)), h_(std::make_unique<Handles>()) {
  h_->multi = utils::NewCurlMulti();
  h_->easy = utils::NewCurlEasy();
}

HttpRequester::~HttpRequester() = default;

void HttpRequester::Abort() {
  // The flag is set before the wake-up, so that the woken loop finds it. The wake-up takes only
  // wake_mu_, since Request holds mu_ until it is done and waiting for that first would defeat the
  // purpose.
  aborted_.store(true);
  {
    MutexLock wake(&wake_mu_);
    if (h_->multi != nullptr) curl_multi_wakeup(h_->multi.get());
  }
  // Once the request in flight has given up, close the connections too.
  MutexLock lock(&mu_);
  MutexLock wake(&wake_mu_);
  // The new handles are empty, so a later Request stops at "no HTTP client". One that got mu_
  // ahead of this point stops at the flag instead.
  h_ = std::make_unique<Handles>();
}

Result<Reply> HttpRequester::Request(const std::string& url) {
  MutexLock lock(&mu_);
  const std::string prefix = "Get \"" + url + "\": ";
  if (h_->multi == nullptr || h_->easy == nullptr) return Error(prefix + "no HTTP client");
  if (aborted_.load()) return Error(prefix + "client stopped");

  CURL* easy = h_->easy.get();
  Sink sink;
  sink.easy = easy;
  // Clears the last call's options, whose sink and header pointers refer to locals that are gone.
  // Open connections are kept for reuse.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (IsHttps(url)) {
    if (!access_.CAFile.empty() && ::access(access_.CAFile.c_str(), R_OK) != 0) {
      return Error(prefix + "cannot read CA file " + access_.CAFile);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!access_.CAFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddTrustedCA);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, access_.CAFile.c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Declared at function scope because libcurl does not copy the list; it has to outlive the
  // transfer.
  utils::CurlSlist headers;
  if (!access_.Secret.empty()) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now().time_since_epoch());
    for (const auto& line : SignatureHeaders(access_.AppID, access_.Secret, url, now.count())) {
      utils::CurlSlistAppend(headers, line);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

  CURLM* multi = h_->multi.get();
  curl_multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  bool aborted = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    // Tested before the abort flag, so a transfer that has already finished is still reported as
    // such. Its result is available only from the message queue.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
      }
      break;
    }
    if (aborted_.load()) {
      aborted = true;
      break;
    }
    // Returns on network activity, on Abort's wake-up or after at most a second, after which the
    // flag is looked at again.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Each way out of the loop is a break that leads here; the handle must be detached before the
  // next call can add it again.
  curl_multi_remove_handle(multi, easy);
  if (aborted) return Error(prefix + "client stopped");

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 304) return Reply{status, {}};
  // Status 0 means no reply arrived at all, so that case falls through to the transfer code below.
  if (status != 0 && status != 200) return Error(prefix + "status " + std::to_string(status));
  // Comes before the transfer code, which would only say that writing failed.
  if (sink.too_long) {
    return Error(prefix + "reply body longer than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (code != CURLE_OK) return Error(prefix + curl_easy_strerror(code));
  return Reply{status, std::move(sink.body)};
}

std::string ServiceURL(const std::string& ip) { return IsHttps(ip) ? ip : "http://" + ip; }

std::string LocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  // Stops at the first usable address; entries skipped by continue, or that fail to convert, leave
  // found empty and the search goes on.
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    unsigned char v4[4];
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* b = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
      static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, kPrefix, 12) != 0) continue;
      std::memcpy(v4, b + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, v4, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace crontab::agollo
