/*
 * Keeps an application's configuration namespaces in step with a configuration service and passes
 * the differences to listener threads. For a namespace to update, the poller calls
 * HandleNamespaceUpdate: Sync fetches and parses the reply, HandleResult swaps it into the cache
 * and works out the changes, and Handover holds the poller until a listener has taken the event.
 * The first load has to finish before the poller's thread starts, and may fall back on the backup
 * file. Stop releases blocked threads before it waits for them.
 */
#include "agollo/client.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agollo/backup.h"
#include "agollo/limits.h"
#include "pkg/metrics/service.h"
#include "utils/curl.h"

namespace crontab::agollo {
// A rendezvous of one event between the poller's thread and a listener.
struct Client::Handover {
  Mutex mu;
  CondVar cv;
  bool made GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  std::optional<ChangeEvent> slot GUARDED_BY(mu);
  // Deliver takes its number from `put` and waits until `taken` reaches it. An empty slot would
  // not be proof enough, since another deliverer may refill the slot before this one wakes.
  uint64_t put GUARDED_BY(mu) = 0;
  uint64_t taken GUARDED_BY(mu) = 0;

  void Make() EXCLUDES(mu) {
    MutexLock lock(&mu);
    made = true;
  }

  void Deliver(ChangeEvent event) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (!made) return;  // no listener: dropped
    while (!stopped && slot.has_value()) cv.Wait(&mu);
    if (stopped) return;
    slot = std::move(event);
    const uint64_t mine = ++put;
    // Deliverers and takers wait on the same condition variable, so waking a single thread could
    // pick one that cannot go on.
    cv.SignalAll();
    while (!stopped && taken < mine) cv.Wait(&mu);
    if (taken < mine) slot.reset();  // stopped before a listener took it
  }

  std::optional<ChangeEvent> Take() EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!stopped && !slot.has_value()) cv.Wait(&mu);
    // Checked before the slot, so an event still waiting when the client stops is not handed out;
    // Deliver clears it.
    if (stopped) return std::nullopt;
    std::optional<ChangeEvent> e = std::move(slot);
    slot.reset();
    ++taken;
    cv.SignalAll();
    return e;
  }

  void Stop() EXCLUDES(mu) {
    {
      // The flag changes under the lock, so a thread that has just tested it cannot fall asleep
      // and miss the signal.
      MutexLock lock(&mu);
      stopped = true;
    }
    cv.SignalAll();
  }
};

Result<result> ParseConfigsReply(const std::string& body) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // tests.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("configs: reply is not valid JSON");
  if (!doc.is_object()) return Error("configs: reply is not a JSON object");
  result r;
  // An absent or null key leaves `out` empty and is no error; a value of another type is one.
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Error();
    if (!it->is_string()) return Error(std::string("configs: ") + key + " is not a text");
    out = it->get<std::string>();
    return Error();
  };
  if (Error err = text("namespaceName", r.NamespaceName)) return err;
  if (Error err = text("releaseKey", r.ReleaseKey)) return err;
  if (r.ReleaseKey.size() > kMaxReleaseKeyBytes) {
    return Error("configs: releaseKey longer than " + std::to_string(kMaxReleaseKeyBytes) +
                 " bytes");
  }
  if (auto it = doc.find("configurations"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Error("configs: configurations is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Error("configs: the value of a configuration is not a text");
      r.Configurations.emplace(k, v.get<std::string>());
    }
  }
  return r;
}

std::string ConfigsURL(const Conf& conf, const std::string& ns, const std::string& release_key,
                       const std::string& local_ip) {
  return ServiceURL(conf.IP) + "/configs/" + utils::QueryEscape(conf.AppID) + "/" +
         utils::QueryEscape(conf.Cluster) + "/" + utils::QueryEscape(ns) +
         "?releaseKey=" + utils::QueryEscape(release_key) + "&ip=" + utils::QueryEscape(local_ip);
}

namespace {

RequestAccess AccessOf(const Conf& conf) {
  // getenv gives null when the variable is unset, and a string must not be built from null.
  const char* ca = std::getenv("CRONTAB_APOLLO_CA_FILE");
  return RequestAccess{conf.AppID, conf.Secret, ca == nullptr ? "" : ca};
}

}  // namespace

// The two requesters differ in their timeout, as a notifications exchange may stay open far longer
// than a configs one. The poller's callback holds a plain `this`, so the poller has to be stopped
// before the client goes away; the destructor sees to that.
Client::Client(Conf conf, ClientOptions opts)
    : conf_(std::move(conf)),
      opts_(std::move(opts)),
      requester_(std::make_shared<HttpRequester>(opts_.ConfigsTimeout, AccessOf(conf_))),
      handover_(std::make_unique<Handover>()) {
  poller_ = std::make_unique<LongPoller>(
      conf_, opts_.PollInterval,
      [this](const std::string& ns) { return HandleNamespaceUpdate(ns); },
      std::make_shared<HttpRequester>(opts_.NotificationsTimeout, AccessOf(conf_)));
}

Client::~Client() { (void)Stop(); }

Error Client::Start() {
  if (conf_.EnableLocalCache) RemoveStaleBackupCopies(GetDumpFileName());
  if (Error err = Preload()) return err;
  poller_->Start();
  return Error();
}

Error Client::Preload() {
  // The backup file is written once the whole first load has succeeded: a
  // partial snapshot would replace the file the fallback below reads.
  preload_loaded_.clear();
  // While this is set, HandleResult leaves the backup file alone and Sync records which namespaces
  // arrived.
  preloading_ = true;
  Error err = poller_->Preload();
  preloading_ = false;
  // A namespace the service did not send would leave the record without it:
  // a start on an empty configuration is no start.
  for (const auto& ns : conf_.NameSpaceNames) {
    if (err) break;
    if (!preload_loaded_.contains(ns)) {
      err = Error("namespace " + ns + ": no configuration received at start");
    }
  }
  // A configuration that does not decode is no start either: with a backup
  // file the service starts from the last configuration that worked (the
  // running service keeps its record the same way), without one it ends.
  const bool served = !err;
  if (served) err = decodes();
  // Counts only a configuration that was received but does not decode, not a service that failed
  // to answer.
  if (served && err) metrics::ConfigDecodeFailure();
  if (!conf_.EnableLocalCache) return err;
  if (!err) {
    Backup();
    return err;
  }
  // The file replaces whatever the partial load fetched, so nothing may count
  // as current: the first poll fetches every namespace again, unconditionally.
  poller_->ResetNotifications();
  release_key_repo_.Replace({});
  if (Error load = caches_.Load(GetDumpFileName())) return load;
  fromBackup_ = true;
  // On standard output: at start-up the service's logger is not set up yet.
  std::cout << "agollo: started from the backup file " << GetDumpFileName()
            << (served ? "; the configuration served does not decode: "
                       : "; the configuration service failed: ")
            << err.text() << std::endl;
  return Error();
}

// Without a Check, a snapshot that parses is good enough.
Error Client::decodes() {
  auto input = DecodeSnapshot(caches_.Snapshot(), conf_.OneNamespaceMode);
  if (!input.ok()) return input.error();
  return opts_.Check ? opts_.Check(*input, conf_.TagName) : Error();
}

void Client::Backup() {
  if (opts_.BackupWhenApplied) return;  // the user writes it, see KeepBackup
  KeepBackup(caches_.Snapshot());
}

// A snapshot that does not decode or pass the check is skipped silently, so the file keeps the
// last good one although the cache already holds the newer pairs.
void Client::KeepBackup(const BackupSnapshot& snapshot) {
  if (!conf_.EnableLocalCache) return;
  auto input = DecodeSnapshot(snapshot, conf_.OneNamespaceMode);
  if (!input.ok()) return;
  if (opts_.Check && opts_.Check(*input, conf_.TagName)) return;
  (void)WriteBackupFile(GetDumpFileName(), snapshot);
}

Result<BackupSnapshot> Client::FallbackSnapshot() const {
  if (!conf_.EnableLocalCache) return Error("no backup file (enable_local_cache is off)");
  // The running configuration came from this file, so reading it again would offer nothing to fall
  // back on.
  if (fromBackup_) return Error("the start used the backup file already");
  return ReadBackupFile(GetDumpFileName());
}

Error Client::Stop() {
  std::vector<std::thread> listeners;
  {
    MutexLock lock(&mu_);
    stopped_ = true;
    // The threads are taken out under the lock but joined without it: a callback that calls
    // OnConfigChange needs mu_ to finish, and would deadlock with a join made under the lock.
    listeners.swap(listeners_);
  }
  // Must come before the poller is stopped, because its thread may be blocked in Deliver, waiting
  // for a listener.
  handover_->Stop();
  requester_->Abort();
  poller_->Stop();
  for (auto& t : listeners) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Stop from a callback: that listener ends when the callback returns
    } else {
      t.join();
    }
  }
  return Error();
}

void Client::WatchUpdate() { handover_->Make(); }

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> run) {
  WatchUpdate();
  MutexLock lock(&mu_);
  // Tested under the same lock as Stop's swap, so no thread can be added after Stop has collected
  // them.
  if (stopped_) return;
  // Take returning nothing ends the loop and the thread. With several listeners, an event goes to
  // just one of them, whichever takes it first.
  listeners_.emplace_back([this, run = std::move(run)] {
    while (auto event = handover_->Take()) run(*event);
  });
}

Error Client::HandleNamespaceUpdate(const std::string& ns) {
  auto event = Sync(ns);
  if (!event.ok()) return event.error();
  if (event->has_value()) DeliveryChangeEvent(std::move(**event));
  return Error();
}

Result<std::optional<ChangeEvent>> Client::Sync(const std::string& ns) {
  const std::string release_key = release_key_repo_.Get(ns).value_or("");
  const std::string ip = opts_.LocalIP ? opts_.LocalIP() : LocalIP();
  auto got = requester_->Request(ConfigsURL(conf_, ns, release_key, ip));
  if (!got.ok()) return got.error();
  // Success without an event: the cache, the release key and the backup file stay as they are.
  if (got->Status == 304) return std::optional<ChangeEvent>();  // not modified
  auto reply = ParseConfigsReply(got->Body);
  if (!reply.ok()) return reply.error();
  // The reply is stored under the namespace asked for, never under a name of
  // the server's choosing (which could fill the caches without end).
  if (reply->NamespaceName != ns) {
    return Error("configs " + ns.substr(0, 80) + ": the reply names another namespace");
  }
  if (preloading_) preload_loaded_.insert(ns);
  return HandleResult(*reply);
}

std::optional<ChangeEvent> Client::HandleResult(const result& reply) {
  ChangeEvent event;
  event.Namespace = reply.NamespaceName;
  auto cache = caches_.MustGetCache(reply.NamespaceName);
  // Replace returns the former pairs, which the loops compare with the reply. From {a: 1, b: 2} to
  // {b: 3, c: 4}, "a" is a DELETE, "b" a MODIFY and "c" an ADD.
  const KeyValues old = cache->Replace(reply.Configurations);
  for (const auto& [key, value] : old) {
    if (!reply.Configurations.contains(key)) event.Changes[key] = Change{value, "", DELETE};
  }
  for (const auto& [key, value] : reply.Configurations) {
    auto it = old.find(key);
    if (it == old.end()) {
      event.Changes[key] = Change{"", value, ADD};
    } else if (it->second != value) {
      event.Changes[key] = Change{it->second, value, MODIFY};
    }
  }
  // Stored even when nothing changed, or the next request would still send the old key.
  release_key_repo_.Set(reply.NamespaceName, reply.ReleaseKey);
  if (conf_.EnableLocalCache && !preloading_) Backup();
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

void Client::DeliveryChangeEvent(ChangeEvent event) { handover_->Deliver(std::move(event)); }

// An unknown namespace, an unknown key and an empty value all give "", so a caller cannot tell
// them apart.
std::string Client::GetStringValue(const std::string& ns, const std::string& key) const {
  auto cache = caches_.Find(ns);
  if (!cache) return {};
  return cache->Get(key).value_or("");
}

std::string Client::GetNameSpaceContent(const std::string& ns) const {
  return GetStringValue(ns, "content");
}

std::vector<std::string> Client::GetAllKeys(const std::string& ns) const {
  std::vector<std::string> keys;
  if (auto cache = caches_.Find(ns)) {
    for (const auto& [k, v] : cache->Dump()) keys.push_back(k);
  }
  return keys;
}

std::string Client::GetReleaseKey(const std::string& ns) const {
  return release_key_repo_.Get(ns).value_or("");
}

std::string Client::GetDumpFileName() const { return DumpFileName(conf_, opts_.BackupDir); }

// AppID "demo", Cluster "default" and directory "/tmp" give "/tmp/.demo_default". An empty
// directory must not add the slash, which would point at the root.
std::string DumpFileName(const Conf& conf, const std::string& dir) {
  std::string name = "." + conf.AppID + "_" + conf.Cluster;
  if (dir.empty()) return name;
  return dir + "/" + name;
}

std::shared_ptr<Client> NewClient(Conf conf, ClientOptions opts) {
  return std::make_shared<Client>(std::move(conf), std::move(opts));
}

}  // namespace crontab::agollo
