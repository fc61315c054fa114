#include "cmd/crontab/service.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "agollo/agollo.h"
#include "configs/configs.h"
#include "configs/entity_fields.h"
#include "configs/mask.h"
#include "gsdkclient/gsdk.h"
#include "pkg/ctime/zone.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"

namespace crontab::cmd {
namespace {

Error openDatabase(const std::optional<configs::EntityMysql>& section) {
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

std::string metricsAddr() {
  auto m = configs::GetMetrics();
  return m ? m->Addr : std::string();
}

}  // namespace

redis::Options RedisOptionsFrom(const configs::Redis& section) {
  redis::Options o;
  o.Addr = section.Host + ":" + std::to_string(section.Port);
  o.Password = section.Pwd;
  o.DB = section.DB;
  return o;
}

void initRedis(const configs::Redis& section) { redis::initRedisWith(RedisOptionsFrom(section)); }

Error OpenDatabases() {
  for (const auto& section :
       {configs::GetExtDB(), configs::GetLogMysql(), configs::GetH5sdkMysql()}) {
    if (Error err = openDatabase(section)) return err;
  }
  return Error();
}

Service::Service(std::function<void(int)> onFatal, std::FILE* out)
    : onFatal_(std::move(onFatal)), out_(out) {}

Error Service::apply(const std::function<void(const std::string&)>& reportLogError) {
  if (Error logErr = log::Init("", configs::GetLog().Level)) reportLogError(logErr.text());
  if (Error err = OpenDatabases()) {
    log::Error(err);
    return err;
  }
  if (auto r = configs::GetRedis5(); r && !r->Host.empty()) initRedis(*r);
  return Error();
}

// The VADI client of the start-up configuration: the default instance and
// the start-up facade. A first connection that fails ends start-up.
Error Service::connectVadi() {
  const configs::EntityVAdi section = configs::GetVAdi();
  if (section.Addr.empty()) return Error();
  gsdk::Option option;
  option.IP = section.Addr;
  option.Port = section.Port;
  option.AppID = section.App;
  option.AuthKey = section.Key;
  try {
    gsdk::Connect(option);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  vadiCli_ = gsdk::Client();
  log::Infof("vadi init:{}", gsdk::Format(*vadiCli_));
  return Error();
}

Error Service::Start(bool vadi) {
  // Jobs fire by the local clock: a TZ that names no zone would run every one
  // at the wrong hour, so it ends the start-up.
  if (Error zone = ctime::CheckLocalZone()) return zone;
  std::error_code ec;
  // Only a file that is surely absent keeps the service unconfigured.
  if (!std::filesystem::exists("agollo.json", ec) && !ec) return Error();

  std::fprintf(out_, "启动 agollo\n");
  std::fflush(out_);

  agollo::SetLogSink([](const std::string& line) { log::Info(line); });
  // Handed over to the client, which decodes into it; the record itself is
  // the snapshot of configs.
  static configs::EntityServer target;
  Error err = agollo::StartAndUnmarshalOnChange<configs::EntityServer>(
      target, [this](const agollo::ChangeEvent& e, Error decodeErr) { OnChange(e, decodeErr); },
      [](configs::EntityServer&& fresh) { configs::SetConf(std::move(fresh)); });
  if (err) return Error::Wrap(err, "failed to init apollo: ");

  if (Error applied = apply([this](const std::string& text) {
        std::fprintf(out_, "log init err:%s", text.c_str());
        std::fflush(out_);
      })) {
    return applied;
  }
  {
    MutexLock lock(&mu_);
    startMetricsAddr_ = metricsAddr();
  }
  return vadi ? connectVadi() : Error();
}

gsdk::VADI* Service::VAdiCli() const { return vadiCli_.get(); }

void Service::OnChange(const agollo::ChangeEvent& event, Error decodeErr) {
  metrics::ConfigReload(!decodeErr);
  if (decodeErr) {
    metrics::ConfigDecodeFailure();
    std::fprintf(out_, "配置重载失败:%s", decodeErr.text().c_str());
  }
  for (const auto& [key, change] : event.Changes) {
    std::string type(agollo::String(change.ChangeType));
    std::fprintf(out_, "[%s] %s\n----- old -----\n%s\n----- new -----\n%s\n", type.c_str(),
                 key.c_str(), configs::MaskSecrets(key, change.OldValue).c_str(),
                 configs::MaskSecrets(key, change.NewValue).c_str());
  }
  std::fflush(out_);

  if (Error err = apply([this](const std::string& text) {
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
      })) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::fflush(stderr);
    if (onFatal_) onFatal_(2);
    return;
  }
  // The listener is bound once, at start-up.
  bool moved = false;
  {
    MutexLock lock(&mu_);
    moved = startMetricsAddr_ && *startMetricsAddr_ != metricsAddr();
  }
  if (!decodeErr && moved) {
    log::Warn("metrics.addr changed: the operator listener keeps its address until the next start");
  }
}

api::Context Service::JobContext(std::stop_token stop) const {
  return api::DefaultContext(std::move(stop));
}

}  // namespace crontab::cmd
