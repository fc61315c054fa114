#include "agollo/agollo.h"

#include <mutex>

namespace crontab::agollo {
namespace {

std::mutex g_mu;
std::shared_ptr<Client> g_default;  // guarded by g_mu
ClientOptions g_options;            // guarded by g_mu

}  // namespace

void SetDefaultOptions(ClientOptions opts) {
  std::lock_guard lock(g_mu);
  g_options = std::move(opts);
}

ClientOptions DefaultOptions() {
  std::lock_guard lock(g_mu);
  return g_options;
}

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(g_mu);
  return g_default;
}

Error Start() {
  auto env = NewConfWithENV();
  if (env.ok()) return StartWithConf(std::move(env).value());
  return StartWithConfFile("agollo.json");
}

Error StartWithConfFile(const std::string& file_name) {
  auto conf = NewConf(file_name);
  if (!conf.ok()) return conf.error();
  return StartWithConf(std::move(conf).value());
}

Error StartWithConf(Conf conf) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = NewClient(std::move(conf), DefaultOptions());
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(g_mu);
    previous = std::exchange(g_default, client);
  }
  return client->Start();
}

Error Stop() {
  auto client = DefaultClient();
  return client ? client->Stop() : Error();
}

void OnConfigChange(std::function<void(const ChangeEvent&)> run) {
  if (auto client = DefaultClient()) client->OnConfigChange(std::move(run));
}

}  // namespace crontab::agollo
