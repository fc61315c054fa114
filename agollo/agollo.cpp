/*
 * Keeps one process-wide default client and the options for new ones, both guarded by one mutex
 * that is held only to copy or swap them, not while a client starts or stops. The start functions
 * converge on StartWith, which installs the new client and then starts it. Stop and OnConfigChange
 * act on whichever client is the default at that moment, or do nothing without one.
 */
#include "agollo/agollo.h"

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::agollo {
namespace {

Mutex g_mu;
std::shared_ptr<Client> g_default GUARDED_BY(g_mu);
ClientOptions g_options GUARDED_BY(g_mu);

Error StartWith(Conf conf, ClientOptions opts) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = NewClient(std::move(conf), std::move(opts));
  // Outlives the locked block, so an old client whose last reference this is gets destroyed
  // without g_mu held.
  std::shared_ptr<Client> previous;
  {
    MutexLock lock(&g_mu);
    previous = std::exchange(g_default, client);
  }
  return client->Start();
}

}  // namespace

void SetDefaultOptions(ClientOptions opts) {
  MutexLock lock(&g_mu);
  g_options = std::move(opts);
}

ClientOptions DefaultOptions() {
  MutexLock lock(&g_mu);
  return g_options;
}

std::shared_ptr<Client> DefaultClient() {
  MutexLock lock(&g_mu);
  return g_default;
}

Error Start() { return internal::StartChecked(nullptr); }

Error internal::StartChecked(RecordCheck check, bool backupWhenApplied) {
  ClientOptions opts = DefaultOptions();
  if (check) opts.Check = std::move(check);
  if (backupWhenApplied) opts.BackupWhenApplied = true;
  auto env = NewConfWithENV();
  // The environment's error is dropped; only a failure of the file is reported.
  if (env.ok()) return StartWith(std::move(env).value(), std::move(opts));
  auto conf = NewConf("agollo.json");
  if (!conf.ok()) return conf.error();
  return StartWith(std::move(conf).value(), std::move(opts));
}

Error StartWithConfFile(const std::string& file_name) {
  auto conf = NewConf(file_name);
  if (!conf.ok()) return conf.error();
  return StartWithConf(std::move(conf).value());
}

Error StartWithConf(Conf conf) { return StartWith(std::move(conf), DefaultOptions()); }

Error Stop() {
  auto client = DefaultClient();
  return client ? client->Stop() : Error();
}

void OnConfigChange(std::function<void(const ChangeEvent&)> run) {
  if (auto client = DefaultClient()) client->OnConfigChange(std::move(run));
}

}  // namespace crontab::agollo
