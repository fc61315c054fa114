// Client: keeps the configured namespaces of one application current.
//
// Start fetches every namespace once, then polls for changes on a thread of
// its own. The first load fails unless every configured namespace was
// received and the whole cache decodes (see ClientOptions::Check). When it
// fails and EnableLocalCache is on, the backup file serves instead (a line
// on standard output says so, with the failure), so a document published
// broken cannot keep the service from starting on the last configuration
// that worked; release
// keys and notification ids are then dropped, so the first poll fetches
// every namespace again. Each reported namespace is fetched again with the
// release key of its last applied reply; a reply that names another
// namespace than the one asked for is an error of that fetch (nothing is
// stored); the reply replaces the namespace's
// key/value pairs, the backup file is rewritten
// (EnableLocalCache; after the first load as a whole; only with a cache that
// decodes, see ClientOptions::Check), and the changes, if any, are handed to
// the listener as a ChangeEvent.
//
// Hand-over: the poller's thread waits until a listener takes an event (or
// the client stops), so a slow listener delays the next poll. Events made
// while no listener is registered are dropped without waiting.
//
// Thread-safety: every public operation may be called from any thread. The
// client owns its threads; Stop (also run by the destructor) ends them
// promptly, aborting requests in flight. Stop must not be called from a
// change callback's own thread with the expectation that it joins it.
//
// Example:
//   auto client = NewClient(conf);
//   if (Error err = client->Start()) return err;
//   client->OnConfigChange([](const ChangeEvent& e) { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agollo/backup.h"
#include "agollo/cache.h"
#include "agollo/change.h"
#include "agollo/conf.h"
#include "agollo/log_sink.h"
#include "agollo/poller.h"
#include "agollo/record.h"
#include "agollo/requester.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::agollo {

// Decodes `input` (DecodeSnapshot of the cache) as the caller's record would
// be decoded under `tag`: an error when it does not decode.
using RecordCheck = std::function<Error(const Value& input, std::string_view tag)>;

// Durations and seams; the defaults are the production values.
struct ClientOptions {
  std::chrono::milliseconds PollInterval{2000};           // pause between polls
  std::chrono::milliseconds ConfigsTimeout{2000};         // whole configs exchange
  std::chrono::milliseconds NotificationsTimeout{90000};  // whole notifications exchange
  std::string BackupDir;                 // folder of the backup file; "" = working dir
  std::function<std::string()> LocalIP;  // the `ip` query value; default: LocalIP()
  // The backup file is written only with a cache that decodes: whose
  // DecodeSnapshot succeeds and, when set, that passes this check. The
  // package functions that decode into a record set it to that decoding.
  RecordCheck Check;
  // When set, the client never writes the backup file itself: its user
  // calls KeepBackup with the snapshot it put in use, so that the file only
  // ever holds a configuration that was applied, not merely one that
  // decodes.
  bool BackupWhenApplied = false;
};

// A reply of the configs endpoint ("namespaceName", "configurations",
// "releaseKey"; other keys ignored).
struct result {
  std::string NamespaceName;
  KeyValues Configurations;
  std::string ReleaseKey;
};

// Reads a configs body; an error when it is not a JSON object of that shape
// or its release key is longer than kMaxReleaseKeyBytes.
Result<result> ParseConfigsReply(const std::string& body);

// ServiceURL(ip) + "/configs/<app>/<cluster>/<ns>?releaseKey=<key>&ip=<local>",
// every value after ServiceURL escaped (QueryEscape).
std::string ConfigsURL(const Conf& conf, const std::string& ns, const std::string& release_key,
                       const std::string& local_ip);

class Client {
 public:
  Client(Conf conf, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Start();
  Error Stop();

  // Decodes the namespace cache into `record` (fields absent from the
  // configuration keep their value).
  template <class R>
  Error Unmarshal(R& record) const {
    auto input = caches_.DecodeInput(conf_.OneNamespaceMode);
    if (!input.ok()) return input.error();
    return DecodeRecord(*input, record, conf_.TagName);
  }

  // The namespaces' key/value pairs as they stand, and their decoding into
  // `record` (as Unmarshal). A caller that decodes a snapshot and puts the
  // record in use hands the same snapshot to KeepBackup.
  BackupSnapshot Snapshot() const { return caches_.Snapshot(); }
  template <class R>
  Error Decode(const BackupSnapshot& snapshot, R& record) const {
    auto input = DecodeSnapshot(snapshot, conf_.OneNamespaceMode);
    if (!input.ok()) return input.error();
    return DecodeRecord(*input, record, conf_.TagName);
  }
  // Writes `snapshot` to the backup file (EnableLocalCache; with a snapshot
  // that decodes and passes the check). The file is replaced whole.
  void KeepBackup(const BackupSnapshot& snapshot);
  // The backup file's snapshot, for a user that cannot put in use what the
  // service served at start: an error when there is none to fall back on
  // (no EnableLocalCache, no readable file, or the start used it already).
  Result<BackupSnapshot> FallbackSnapshot() const;

  // Starts a listener thread that calls `run` for every change event, one
  // at a time, in delivery order. Returns at once.
  void OnConfigChange(std::function<void(const ChangeEvent&)> run);
  // Makes the hand-over queue (once); events are delivered from then on.
  void WatchUpdate();

  std::string GetStringValue(const std::string& ns, const std::string& key) const;
  std::string GetNameSpaceContent(const std::string& ns) const;  // its "content" key
  std::vector<std::string> GetAllKeys(const std::string& ns) const;
  std::string GetReleaseKey(const std::string& ns) const;
  std::string GetDumpFileName() const;  // ".<AppID>_<Cluster>" in BackupDir

  const Conf& conf() const { return conf_; }

 private:
  friend class ClientTestPeer;  // applies replies without a service
  struct Handover;
  // Fetches `ns` and hands its changes, if any, to the listener.
  Error HandleNamespaceUpdate(const std::string& ns);
  Result<std::optional<ChangeEvent>> Sync(const std::string& ns);
  // Applies a configs reply: replaces the namespace's pairs, stores its
  // release key, rewrites the backup file (EnableLocalCache, not during the
  // first load) and returns the changes, if any.
  std::optional<ChangeEvent> HandleResult(const result& reply);
  Error Preload();
  // Whether the cache decodes (and passes ClientOptions::Check).
  Error decodes();
  void Backup();
  void DeliveryChangeEvent(ChangeEvent event);

  const Conf conf_;
  const ClientOptions opts_;
  NamespaceCache caches_;
  Cache release_key_repo_;
  std::shared_ptr<Requester> requester_;
  std::unique_ptr<Handover> handover_;
  std::unique_ptr<LongPoller> poller_;

  std::atomic<bool> preloading_{false};  // no backup file writes while set
  std::atomic<bool> fromBackup_{false};  // the first load came from the backup file
  std::set<std::string> preload_loaded_;  // received by the first load; its thread only

  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> listeners_ GUARDED_BY(mu_);
};

std::shared_ptr<Client> NewClient(Conf conf, ClientOptions opts = {});

// The backup file of `conf`: ".<AppID>_<Cluster>" in `dir` ("": the working
// directory).
std::string DumpFileName(const Conf& conf, const std::string& dir);

}  // namespace crontab::agollo
