#include "configs/init.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "agollo/agollo.h"
#include "configs/configs.h"
#include "configs/entity_fields.h"
#include "configs/mask.h"
#include "configs/redis.h"
#include "gsdkclient/gsdk.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::configs {
namespace {

std::unique_ptr<gsdk::VADI> vadiCli;  // written once, by Init

// The operator listener's address of the start-up record: written once by
// Init, read by OnChange on the configuration listener thread.
Mutex startMetricsMu;
std::optional<std::string> startMetricsAddr GUARDED_BY(startMetricsMu);

std::string metricsAddr() {
  auto m = GetMetrics();
  return m ? m->Addr : std::string();
}

// Ends the process at start-up or reload: other threads (the configuration
// client's, jobs) may still run, so no static destructors.
[[noreturn]] void fail(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(2);
}

Error openDatabase(const std::optional<EntityMysql>& section) {
  if (!section || section->Addr.empty()) return Error();
  // The time limits are set (or reset to the defaults) for every section, so
  // that one section's limits never carry over to the next.
  return db::Init(
      section->Addr, section->Username, section->Password,
      {db::WithMaxCons(section->MaxOpen), db::WithMaxIdle(section->MaxIdle),
       db::WithDB({section->Database}), db::WithParam("parseTime", "True"),
       db::TimeZone("Asia/Shanghai"),
       db::WithTimeouts(section->ConnectTimeout, section->ReadTimeout, section->WriteTimeout)});
}

// The VADI client of the start-up configuration: the default instance and
// the start-up facade. A first connection that fails ends start-up.
void connectVadi() {
  const EntityVAdi section = GetVAdi();
  if (section.Addr.empty()) return;
  gsdk::Option option;
  option.IP = section.Addr;
  option.Port = section.Port;
  option.AppID = section.App;
  option.AuthKey = section.Key;
  try {
    gsdk::Connect(option);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  vadiCli = gsdk::Client();
  log::Infof("vadi init:{}", gsdk::Format(*vadiCli));
}

void setUpRedis() {
  auto r = GetRedis5();
  if (r && !r->Host.empty()) initRedis(*r);
}

// What every configuration applies: the logger at the configured level (a
// failure is reported by `reportLogError` and is not fatal), the databases
// (or exit), the Redis client.
template <typename F>
void applyConfiguration(F&& reportLogError) {
  if (Error logErr = log::Init("", GetLog().Level)) reportLogError(logErr.text());
  if (Error err = OpenDatabases()) {
    log::Error(err);
    fail(err.text());
  }
  setUpRedis();
}

}  // namespace

Error OpenDatabases() {
  for (auto section : {GetExtDB(), GetLogMysql(), GetH5sdkMysql()}) {
    if (Error err = openDatabase(section)) return err;
  }
  return Error();
}

void Init() {
  std::error_code ec;
  // Only a file that is surely absent keeps the service unconfigured.
  if (!std::filesystem::exists("agollo.json", ec) && !ec) return;

  std::printf("启动 agollo\n");
  std::fflush(stdout);

  agollo::SetLogSink([](const std::string& line) { log::Info(line); });
  static EntityServer target;  // handed over to the client; the record itself is the snapshot
  Error err = agollo::StartAndUnmarshalOnChange<EntityServer>(
      target, [](const agollo::ChangeEvent& e, Error decodeErr) { OnChange(e, decodeErr); },
      [](EntityServer&& fresh) { SetConf(std::move(fresh)); });
  if (err) fail("failed to init apollo: " + err.text());

  applyConfiguration([](const std::string& text) {
    std::printf("log init err:%s", text.c_str());
    std::fflush(stdout);
  });
  {
    MutexLock lock(&startMetricsMu);
    startMetricsAddr = metricsAddr();
  }

  connectVadi();
}

gsdk::VADI* VAdiCli() { return vadiCli.get(); }

void OnChange(const agollo::ChangeEvent& event, Error decodeErr, std::FILE* out) {
  metrics::ConfigReload(!decodeErr);
  if (decodeErr) {
    metrics::ConfigDecodeFailure();
    std::fprintf(out, "配置重载失败:%s", decodeErr.text().c_str());
  }
  for (const auto& [key, change] : event.Changes) {
    std::string type(agollo::String(change.ChangeType));
    std::fprintf(out, "[%s] %s\n----- old -----\n%s\n----- new -----\n%s\n", type.c_str(),
                 key.c_str(), MaskSecrets(key, change.OldValue).c_str(),
                 MaskSecrets(key, change.NewValue).c_str());
  }
  std::fflush(out);

  applyConfiguration([out](const std::string& text) {
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
  });
  // The listener is bound once, at start-up.
  bool moved = false;
  {
    MutexLock lock(&startMetricsMu);
    moved = startMetricsAddr && *startMetricsAddr != metricsAddr();
  }
  if (!decodeErr && moved) {
    log::Warn("metrics.addr changed: the operator listener keeps its address until the next start");
  }
}

}  // namespace crontab::configs
