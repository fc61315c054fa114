// FakeApollo: an in-process configuration service for tests, speaking the
// two endpoints the client uses, on a loopback port.
//
//   GET /notifications/v2?appId=&cluster=&notifications=[{"namespaceName",
//       "notificationId"}...]
//     Answers at once with the namespaces whose current id differs from the
//     one sent (only namespaces that have been published); otherwise holds
//     the request until a namespace changes (then answers it) or the hold
//     time passes (then 304).
//   GET /configs/<appId>/<cluster>/<namespace>?releaseKey=&ip=
//     404 for an unknown namespace, 304 when releaseKey is the current one,
//     else 200 with {"appId","cluster","namespaceName","configurations",
//     "releaseKey"}.
//   Admin endpoints (for a fake running as a separate process):
//     POST /admin/publish?ns=NS            body = the text of key "content"
//     POST /admin/publish?ns=NS&format=kv  body = a JSON object of texts
//     POST /admin/delete?ns=NS&key=K       deletes one key
//     POST /admin/fault?endpoint=configs|notifications|all&status=N
//          &body=TEXT&endless=1&delay_ms=N&garbage=TEXT&truncate=1&times=N
//     POST /admin/clear                    removes every fault
//
// With Options::secret set, the two endpoints answer 401 to a request whose
// signature is missing, wrong or older than a minute. With Options::cert_file
// the fake speaks HTTPS.
//
// Every publish or delete gives the namespace a new release key and the next
// notification id, and wakes held notification requests. A fault applies to
// the next `times` requests of its endpoint (every request when negative),
// or of one namespace's configs when limited with Fault::For.
//
// Thread-safety: every method may be called from any thread.
//
// Example:
//   FakeApollo fake;
//   int port = fake.Start();
//   fake.PublishContent("crontab.yaml", "http: 80\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crontab::testing {

class FakeApollo {
 public:
  enum class Endpoint { kConfigs, kNotifications, kAll };

  struct Fault {
    int status = 0;                      // answer with this status (0: no)
    std::string body;                    // ... and this body (empty: a small JSON error)
    bool endless = false;                // answer `status` (0: 200) with a body without end
    std::string garbage;                 // answer 200 with this body (empty: no)
    bool truncate = false;               // answer 200, then cut the body short
    std::chrono::milliseconds delay{0};  // wait before answering
    int times = -1;                      // how many requests; < 0: all
    std::string only_ns;                 // configs requests of this namespace only (empty: any)
    std::string rename;                  // answer normally, but naming this namespace (empty: no)

    // The same fault, limited to the configs requests of namespace `ns`.
    Fault For(std::string ns) const {
      Fault f = *this;
      f.only_ns = std::move(ns);
      return f;
    }

    static Fault Status(int status, int times = -1) {
      Fault f;
      f.status = status;
      f.times = times;
      return f;
    }
    // A proxy's error page: `status` with an HTML body.
    static Fault Page(int status, int times = -1) {
      Fault f = Status(status, times);
      f.body = "<html><head><title>" + std::to_string(status) +
               " Bad Gateway</title></head>"
               "<body><center><h1>" +
               std::to_string(status) + "</h1></center></body></html>";
      return f;
    }
    // `status` (0: 200) with a body that never ends (until the client hangs up).
    static Fault Endless(int status = 0, int times = -1) {
      Fault f;
      f.status = status;
      f.endless = true;
      f.times = times;
      return f;
    }
    static Fault Garbage(std::string body, int times = -1) {
      Fault f;
      f.garbage = std::move(body);
      f.times = times;
      return f;
    }
    static Fault Truncated(int times = -1) {
      Fault f;
      f.truncate = true;
      f.times = times;
      return f;
    }
    // The configs reply as usual, but with "namespaceName" set to `ns`.
    static Fault Renamed(std::string ns, int times = -1) {
      Fault f;
      f.rename = std::move(ns);
      f.times = times;
      return f;
    }
    static Fault Delay(std::chrono::milliseconds delay, int times = -1) {
      Fault f;
      f.delay = delay;
      f.times = times;
      return f;
    }
  };

  struct Options {
    std::chrono::milliseconds hold{std::chrono::seconds(60)};  // notifications hold time
    // HTTPS with this certificate and key (PEM files) instead of HTTP.
    std::string cert_file{};
    std::string key_file{};
    // When set, every configs and notifications request must be signed with
    // this access-key secret (headers "Timestamp", within a minute of now,
    // and "Authorization: Apollo <appId>:<signature>"); others get 401.
    std::string secret{};
    // Release keys are this text followed by the namespace's notification id.
    std::string release_key_prefix{"rk-"};
  };

  // The query values of a configs request, as the server decoded them.
  struct ConfigsQuery {
    std::string ns;
    std::string release_key;
    std::string ip;
    bool operator==(const ConfigsQuery&) const = default;
  };

  FakeApollo();
  explicit FakeApollo(Options opts);
  ~FakeApollo();
  FakeApollo(const FakeApollo&) = delete;
  FakeApollo& operator=(const FakeApollo&) = delete;

  // Listens on host:port (0: an ephemeral port); returns the port, or -1
  // (also when the certificate of Options cannot be loaded).
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>", or "https://127.0.0.1:<port>" with TLS

  // Replaces the namespace's key/value pairs as a whole.
  void Publish(const std::string& ns, std::map<std::string, std::string> kv);
  void PublishContent(const std::string& ns, const std::string& content);
  void DeleteKey(const std::string& ns, const std::string& key);

  void SetFault(Endpoint ep, Fault f);
  void ClearFaults();

  std::string ReleaseKey(const std::string& ns) const;
  int64_t NotificationID(const std::string& ns) const;
  // Request targets (path and query) received so far, per endpoint.
  std::vector<std::string> Requests(Endpoint ep) const;
  // The configs requests received so far, decoded.
  std::vector<ConfigsQuery> ConfigsQueries() const;
  // Number of notification requests currently held open.
  int Held() const;
  // Requests refused for a missing or wrong signature.
  int Unauthorized() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace crontab::testing
