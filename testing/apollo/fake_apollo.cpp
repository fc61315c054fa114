/*
 * Runs an HTTP or HTTPS server whose handlers answer from a table of namespaces kept in memory.
 * The table, the armed faults, the request logs and the counters share one mutex, and the
 * condition variable beside it wakes held notification requests and fault delays. A configs or
 * notifications request is logged, then checked for its signature, then offered to the faults, and
 * only then answered from the table. Admin requests go through the same public methods a test
 * calls in process. Stop must wake the waiting handlers before it joins the listening thread.
 */
#include "testing/apollo/fake_apollo.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace crontab::testing {

struct FakeApollo::Impl {
  // Changed rewrites id and release_key together, so both name the same revision. With the default
  // prefix the first publish gives id 101 and key "rk-101".
  struct Namespace {
    std::map<std::string, std::string> kv;
    std::string release_key;
    int64_t id = 0;
  };

  // Read without mu, because it is set in the constructor and only read afterwards.
  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  // Atomic and separate from stopping, because the endless body checks it before each chunk
  // without taking mu.
  std::atomic<bool> halted{false};  // Stop was called: endless bodies end
  mutable std::mutex mu;
  std::condition_variable changed;
  // Set under mu because the waits on changed test it; otherwise a waiter could test it, miss the
  // notify and sleep on.
  bool stopping = false;                                    // guarded by mu
  // One counter serves all namespaces, so no two of them share an id.
  int64_t next_id = 100;                                    // guarded by mu
  std::map<std::string, Namespace> namespaces;              // guarded by mu
  std::map<Endpoint, Fault> faults;                         // guarded by mu
  std::vector<std::string> configs_log, notifications_log;  // guarded by mu
  std::vector<ConfigsQuery> configs_queries;                // guarded by mu
  int held = 0;                                             // guarded by mu
  int unauthorized = 0;                                     // guarded by mu

  // True when the request carries the signature of Options::secret (or no
  // secret is set); the signature is base64(HMAC-SHA1(secret, timestamp +
  // "\n" + path and query as received)).
  bool Authorized(const httplib::Request& req, const std::string& app) {
    if (opts.secret.empty()) return true;
    const std::string ts = req.get_header_value("Timestamp");
    bool ok = false;
    // stoll throws on text that is no number or is out of range; such a header counts as a failed
    // signature.
    try {
      const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      // The window is symmetric: a timestamp 60000 ms behind or ahead of the clock passes, 60001
      // ms does not.
      ok = !ts.empty() && std::llabs(now - std::stoll(ts)) <= 60000;
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      const std::string data = ts + "\n" + req.target;
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int mac_len = 0;
      HMAC(EVP_sha1(), opts.secret.data(), static_cast<int>(opts.secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
      // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
      // NUL that n leaves out. The 20-byte SHA-1 MAC takes 28 characters.
      unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
      const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
      ok = req.get_header_value("Authorization") ==
           "Apollo " + app + ":" + std::string(reinterpret_cast<char*>(b64), n);
    }
    if (!ok) {
      std::lock_guard lock(mu);
      ++unauthorized;
    }
    return ok;
  }

  // The fault to apply to this request of `ep` (for namespace `ns`: configs
  // only), consuming one use.
  std::optional<Fault> TakeFault(Endpoint ep, const std::string& ns) {
    std::lock_guard lock(mu);
    // A fault set for the endpoint itself wins over one set for kAll, and a request takes at most
    // one.
    for (Endpoint key : {ep, Endpoint::kAll}) {
      auto it = faults.find(key);
      if (it == faults.end()) continue;
      // Passing over a limited fault leaves its count alone. Notifications requests come with an
      // empty ns, so a limited fault never applies to them.
      if (!it->second.only_ns.empty() && it->second.only_ns != ns) continue;
      // Copied first, because erase destroys the entry. A count of 2 drops to 1 and stays armed,
      // then drops to 0 and is erased; a negative count never drops.
      Fault f = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Applies a fault; true when the fault has answered the request.
  // A fault that only renames the reply sets `rename` and answers nothing.
  bool ApplyFault(Endpoint ep, const std::string& ns, httplib::Response& res,
                  std::string* rename = nullptr) {
    // Rename and delay combine with the rest of the fault. After them the first of endless,
    // status, garbage and truncate that is set gives the answer, so endless with status 503
    // streams under 503.
    auto f = TakeFault(ep, ns);
    if (!f) return false;
    if (!f->rename.empty() && rename != nullptr) *rename = f->rename;
    if (f->delay.count() > 0) {
      std::unique_lock lock(mu);
      // Waits on changed instead of sleeping so that Stop can cut the delay short. A publish also
      // wakes it, but the predicate sends it back to wait out the remaining time.
      changed.wait_for(lock, f->delay, [&] { return stopping; });
    }
    if (f->endless) {
      res.status = f->status != 0 ? f->status : 200;
      // The server calls this provider repeatedly after the handler has returned. It ends when
      // halted is set or a write fails, as when the client hangs up.
      res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'x');
        return !halted.load() && sink.write(chunk.data(), chunk.size());
      });
      return true;
    }
    if (f->status != 0) {
      res.status = f->status;
      if (f->body.empty()) {
        res.set_content("{\"error\":\"injected\"}", "application/json");
      } else {
        res.set_content(f->body, "text/html");
      }
      return true;
    }
    if (!f->garbage.empty()) {
      res.status = 200;
      res.set_content(f->garbage, "application/json");
      return true;
    }
    if (f->truncate) {
      res.status = 200;
      // Announces 1000 bytes but sends 17, so the client sees the body end early.
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("{\"namespaceName\":", 17);
                                 return false;  // drop the connection after part of the body
                               });
      return true;
    }
    return false;  // a pure delay: answer normally
  }

  // The caller must hold mu. All waiters are notified because each held request may watch
  // different namespaces.
  void Changed(Namespace& n) {
    n.id = ++next_id;
    n.release_key = opts.release_key_prefix + std::to_string(n.id);
    changed.notify_all();
  }

  // Namespaces the client is behind on, as a JSON array; empty when none.
  nlohmann::json Behind(const nlohmann::json& sent) const {
    // Runs under mu, inside the wait predicate of Notifications. Unpublished namespaces are left
    // out, so asking only for those holds the request.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : sent) {
      if (!e.is_object()) continue;
      const std::string ns = e.value("namespaceName", "");
      const int64_t id = e.value("notificationId", int64_t{0});
      auto it = namespaces.find(ns);
      // Tests for a difference, not for order: with a current id of 101, a sent -1, 105 or missing
      // id (read as 0) is behind.
      if (it != namespaces.end() && it->second.id != id) {
        out.push_back({{"namespaceName", ns}, {"notificationId", it->second.id}});
      }
    }
    return out;
  }

  void Notifications(const httplib::Request& req, httplib::Response& res) {
    {
      // Logged before any check, so Requests also shows refused and faulted requests.
      std::lock_guard lock(mu);
      notifications_log.push_back(req.target);
    }
    if (!Authorized(req, req.get_param_value("appId"))) {
      res.status = 401;
      return;
    }
    if (ApplyFault(Endpoint::kNotifications, "", res)) return;
    // With exceptions off, malformed text parses to a discarded value, which is no array and so
    // ends in 400.
    const auto sent = nlohmann::json::parse(req.get_param_value("notifications"), nullptr, false);
    if (!sent.is_array()) {
      res.status = 400;
      return;
    }
    std::unique_lock lock(mu);
    ++held;
    nlohmann::json behind;
    // The predicate is tested before the first sleep, so a client that is behind is answered at
    // once. It leaves its result in behind, which is empty afterwards only if the hold time ran
    // out or Stop came first.
    changed.wait_for(lock, opts.hold, [&] {
      behind = Behind(sent);
      return stopping || !behind.empty();
    });
    --held;
    if (behind.empty()) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.set_content(behind.dump(), "application/json");
  }

  void Configs(const httplib::Request& req, httplib::Response& res) {
    {
      // Locked in a scope of its own, because Authorized and TakeFault lock mu themselves and
      // std::mutex is not recursive.
      std::lock_guard lock(mu);
      configs_log.push_back(req.target);
      configs_queries.push_back(
          {req.matches[3], req.get_param_value("releaseKey"), req.get_param_value("ip")});
    }
    const std::string app = req.matches[1], cluster = req.matches[2], ns = req.matches[3];
    if (!Authorized(req, app)) {
      res.status = 401;
      return;
    }
    // A rename fault changes only the name in the reply; the lookup below still uses ns.
    std::string named = ns;
    if (ApplyFault(Endpoint::kConfigs, ns, res, &named)) return;
    // Held until the body is built, so the pairs and the release key belong to one revision.
    std::lock_guard lock(mu);
    auto it = namespaces.find(ns);
    if (it == namespaces.end()) {
      res.status = 404;
      return;
    }
    if (req.get_param_value("releaseKey") == it->second.release_key) {
      res.status = 304;
      return;
    }
    nlohmann::json body = {{"appId", app},
                           {"cluster", cluster},
                           {"namespaceName", named},
                           {"configurations", it->second.kv},
                           {"releaseKey", it->second.release_key}};
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  }

  // Takes no lock, since the methods of self lock mu. Faults do not reach this handler, so one set
  // for kAll can still be cleared through it.
  void Admin(const httplib::Request& req, httplib::Response& res, FakeApollo& self) {
    const std::string what = req.matches[1];
    const std::string ns = req.get_param_value("ns");
    if (what == "publish") {
      if (req.get_param_value("format") == "kv") {
        const auto kv = nlohmann::json::parse(req.body, nullptr, false);
        if (!kv.is_object()) {
          res.status = 400;
          return;
        }
        // Values that are not strings are kept as their JSON text, so {"x":1} and {"x":"1"} both
        // store the text 1.
        std::map<std::string, std::string> m;
        for (const auto& [k, v] : kv.items())
          m[k] = v.is_string() ? v.get<std::string>() : v.dump();
        self.Publish(ns, std::move(m));
      } else {
        self.PublishContent(ns, req.body);
      }
    } else if (what == "delete") {
      self.DeleteKey(ns, req.get_param_value("key"));
    } else if (what == "fault") {
      Fault f;
      // The default covers only an absent parameter; one that is present but not a number makes
      // stoi throw, and 400 is sent before any fault is set.
      auto num = [&](const char* key, int def) {
        return req.has_param(key) ? std::stoi(req.get_param_value(key)) : def;
      };
      try {
        f.status = num("status", 0);
        f.delay = std::chrono::milliseconds(num("delay_ms", 0));
        f.times = num("times", -1);
      } catch (const std::exception&) {
        res.status = 400;
        return;
      }
      f.garbage = req.get_param_value("garbage");
      f.body = req.get_param_value("body");
      f.endless = req.get_param_value("endless") == "1";
      f.truncate = req.get_param_value("truncate") == "1";
      const std::string ep = req.get_param_value("endpoint");
      self.SetFault(ep == "configs"         ? Endpoint::kConfigs
                    : ep == "notifications" ? Endpoint::kNotifications
                                            : Endpoint::kAll,
                    f);
    } else if (what == "clear") {
      self.ClearFaults();
    } else {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content("ok\n", "text/plain");
  }
};

FakeApollo::FakeApollo() : FakeApollo(Options{}) {}

FakeApollo::FakeApollo(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.cert_file.empty()) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    impl_->server =
        std::make_unique<httplib::SSLServer>(opts.cert_file.c_str(), opts.key_file.c_str());
  }
  // A held, delayed or endless request occupies a worker thread for its whole time, so several are
  // needed to serve others meanwhile.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl_->server->set_tcp_nodelay(true);  // replies are written in pieces
  // The handlers capture this, which stays valid because the class cannot be copied or moved and
  // the destructor stops the server first.
  impl_->server->Get("/notifications/v2",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       impl_->Notifications(req, res);
                     });
  impl_->server->Get(
      R"(/configs/([^/]*)/([^/]*)/([^/]*))",
      [this](const httplib::Request& req, httplib::Response& res) { impl_->Configs(req, res); });
  impl_->server->Post(R"(/admin/(\w+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        impl_->Admin(req, res, *this);
                      });
}

// Stop joins the thread, since destroying a joinable std::thread ends the process. After an
// explicit Stop the join is skipped.
FakeApollo::~FakeApollo() { Stop(); }

int FakeApollo::Start(const std::string& host, int port) {
  if (!impl_->server->is_valid()) return -1;
  if (port == 0) {
    // Binding on the calling thread lets Start report a failure and know the port before the
    // listening thread exists.
    port_ = impl_->server->bind_to_any_port(host);
  } else {
    port_ = impl_->server->bind_to_port(host, port) ? port : -1;
  }
  if (port_ < 0) return -1;
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop before the loop runs would be missed by the server: wait for it.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void FakeApollo::Stop() {
  // The flags are set and the waiters woken before the join, which needs running handlers to
  // finish. Otherwise a held request could delay Stop by the full hold time, 60 seconds by
  // default.
  impl_->halted = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeApollo::Address() const {
  return (impl_->opts.cert_file.empty() ? "" : "https://") + std::string("127.0.0.1:") +
         std::to_string(port_);
}

void FakeApollo::Publish(const std::string& ns, std::map<std::string, std::string> kv) {
  std::lock_guard lock(impl_->mu);
  // Creates the namespace on first use. Publishing identical pairs still makes a new revision.
  auto& n = impl_->namespaces[ns];
  n.kv = std::move(kv);
  impl_->Changed(n);
}

void FakeApollo::PublishContent(const std::string& ns, const std::string& content) {
  Publish(ns, {{"content", content}});
}

void FakeApollo::DeleteKey(const std::string& ns, const std::string& key) {
  std::lock_guard lock(impl_->mu);
  auto& n = impl_->namespaces[ns];
  n.kv.erase(key);
  impl_->Changed(n);
}

void FakeApollo::SetFault(Endpoint ep, Fault f) {
  std::lock_guard lock(impl_->mu);
  // Each endpoint has one slot, so this replaces an earlier fault along with its remaining count.
  impl_->faults[ep] = std::move(f);
}

void FakeApollo::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::string FakeApollo::ReleaseKey(const std::string& ns) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->namespaces.find(ns);
  return it == impl_->namespaces.end() ? std::string() : it->second.release_key;
}

int64_t FakeApollo::NotificationID(const std::string& ns) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->namespaces.find(ns);
  // 0 cannot be a real id, because the first one given out is 101.
  return it == impl_->namespaces.end() ? 0 : it->second.id;
}

std::vector<std::string> FakeApollo::Requests(Endpoint ep) const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can read it while more requests arrive.
  return ep == Endpoint::kConfigs ? impl_->configs_log : impl_->notifications_log;
}

std::vector<FakeApollo::ConfigsQuery> FakeApollo::ConfigsQueries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->configs_queries;
}

int FakeApollo::Unauthorized() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unauthorized;
}

int FakeApollo::Held() const {
  std::lock_guard lock(impl_->mu);
  // The count is raised under the same lock that the wait releases, so once a test reads 1 here,
  // that request is already waiting and a publish of its namespace will wake it.
  return impl_->held;
}

}  // namespace crontab::testing
