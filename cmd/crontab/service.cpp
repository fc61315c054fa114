#include "cmd/crontab/service.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "agollo/agollo.h"
#include "api/alert.h"
#include "configs/configs.h"
#include "configs/entity_fields.h"
#include "configs/mask.h"
#include "gsdkclient/gsdk.h"
#include "gsdkclient/hprose/rpc/dial.h"
#include "pkg/ctime/zone.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/metrics/service.h"

namespace crontab::cmd {
namespace {

// A release key as /readyz shows it: its letters, digits and -._ only, cut.
std::string printableKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (out.size() == 64) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      out += c;
    }
  }
  return out.empty() ? "?" : out;
}

std::string metricsAddr() {
  auto m = configs::GetMetrics();
  return m ? m->Addr : std::string();
}

}  // namespace

Error OpenDatabase(const std::optional<configs::EntityMysql>& section, db::Registry& registry) {
  if (!section || section->Addr.empty()) return Error();
  // The time limits are set (or reset to the defaults) for every section, so
  // that one section's limits never carry over to the next.
  return registry.Init(
      section->Addr, section->Username, section->Password,
      {db::WithMaxCons(section->MaxOpen), db::WithMaxIdle(section->MaxIdle),
       db::WithDB({section->Database}), db::WithParam("parseTime", "True"),
       db::TimeZone("Asia/Shanghai"),
       db::WithTimeouts(section->ConnectTimeout, section->ReadTimeout, section->WriteTimeout)});
}

redis::Options RedisOptionsFrom(const configs::Redis& section) {
  redis::Options o;
  o.Addr = section.Host + ":" + std::to_string(section.Port);
  o.Password = section.Pwd;
  o.DB = section.DB;
  return o;
}

void initRedis(const configs::Redis& section) { redis::initRedisWith(RedisOptionsFrom(section)); }

Error OpenDatabases(const configs::EntityServer& conf, db::Registry& registry,
                    std::string* section) {
  const std::pair<const char*, const std::optional<configs::EntityMysql>*> sections[] = {
      {"mysql_ext", &conf.MysqlExt},
      {"mysql_log", &conf.MySQLLog},
      {"mysql_h5sdk", &conf.MySQLH5sdk},
  };
  for (const auto& [name, entry] : sections) {
    if (Error err = OpenDatabase(*entry, registry)) {
      if (section != nullptr) *section = name;
      return err;
    }
  }
  return Error();
}

Error OpenDatabases() { return OpenDatabases(*configs::Snapshot(), db::DefaultRegistry()); }

Service::Service(std::FILE* out) : out_(out) {}

Error Service::apply(const std::function<void(const std::string&)>& reportLogError,
                     db::Registry* opened) {
  if (Error logErr = log::Init("", configs::GetLog().Level)) reportLogError(logErr.text());
  if (opened != nullptr) {
    db::DefaultRegistry().Adopt(*opened);
  } else if (Error err = OpenDatabases()) {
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
  // The first record is put in use by the start-up itself; only once all of
  // it is set up (the VADI client too) may the backup file take it.
  bool tried = false;
  Error err = agollo::StartAndApply<configs::EntityServer>(
      {.start =
           [&](configs::EntityServer&& first) {
             tried = true;
             configs::SetConf(std::move(first));
             Error setUp = apply([this](const std::string& text) {
               std::fprintf(out_, "log init err:%s", text.c_str());
               std::fflush(out_);
             });
             if (!setUp) {
               {
                 MutexLock lock(&mu_);
                 startMetricsAddr_ = metricsAddr();
               }
               if (vadi) setUp = connectVadi();
             }
             return setUp;
           },
       .change =
           [this](const agollo::ChangeEvent& e, configs::EntityServer* fresh, Error decodeErr) {
             return OnChange(e, fresh, std::move(decodeErr));
           },
       .startedFromBackup =
           [this](const Error& refused) {
             std::string names;
             if (auto client = agollo::DefaultClient()) {
               for (const std::string& ns : client->conf().NameSpaceNames) {
                 names += (names.empty() ? "" : ", ") + std::string("release ") +
                          printableKey(client->GetReleaseKey(ns)) + " of " + printableKey(ns);
               }
             }
             // The failure is in the log already (the set-up logs it).
             refuse(refused,
                    "configuration: " + names +
                        " refused at start-up (it cannot be put in use); the service runs on the "
                        "configuration last in use, from the backup file",
                    /*logged=*/true);
           }});
  if (err) return tried ? err : Error::Wrap(err, "failed to init apollo: ");
  return Error();
}

gsdk::VADI* Service::VAdiCli() const { return vadiCli_.get(); }

void Service::reportLogError(const std::string& text) {
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

Error Service::putInUse(configs::EntityServer& fresh, std::string* what) {
  // Opened on a registry of their own first: nothing the jobs use is
  // touched by a record that will be refused.
  db::Registry opened;
  std::string section;
  if (Error err = OpenDatabases(fresh, opened, &section)) {
    *what = section + " cannot be opened";
    return err;
  }
  const configs::EntityVAdi running = configs::GetVAdi();
  if (!fresh.VAdi.Addr.empty() &&
      (fresh.VAdi.Addr != running.Addr || fresh.VAdi.Port != running.Port)) {
    const std::string addr = fresh.VAdi.Addr + ":" + std::to_string(fresh.VAdi.Port);
    auto dialled = rpc::DialStream("tcp", addr, rpc::TCPOptions{},
                                   rpc::DeadlineIn(std::chrono::seconds(5)));
    if (!dialled.ok()) {
      *what = "the vadi address cannot be reached";
      return Error::Wrap(dialled.error(), "vadi " + addr + ": ");
    }
  }
  // Put in use with the databases just opened (not opened a second time):
  // nothing is left that can fail.
  configs::SetConf(std::move(fresh));
  return apply([this](const std::string& text) { reportLogError(text); }, &opened);
}

void Service::sendRefusalAlert(const Error& why, const std::string& what) {
  // The mail settings of the configuration in use, not of the refused one.
  api::Context ctx = api::DefaultContext({});
  alerts_.Go([ctx = std::move(ctx), why, what](std::stop_token) {
    (void)api::SendConfigAlert(ctx, what, why);
  });
}

void Service::refuse(const Error& why, const std::string& line, bool logged) {
  if (!logged) {
    log::Error(why);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", why.text().c_str());
    std::fflush(stderr);
  }
  {
    MutexLock lock(&mu_);
    refused_ = line;
  }
  metrics::ConfigRefused(true);
  log::Warn(line);
  sendRefusalAlert(why, line);
}

std::string Service::Refused() const {
  MutexLock lock(&mu_);
  return refused_;
}

Error Service::OnChange(const agollo::ChangeEvent& event, configs::EntityServer* fresh,
                        Error decodeErr) {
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

  Error refused;
  std::string what;
  if (fresh == nullptr) {
    refused = decodeErr ? decodeErr : Error("no record");
    what = "it does not decode";
    // The record in use is set up again, as on every change.
    if (Error err = apply([this](const std::string& text) { reportLogError(text); })) {
      log::Error(err);
    }
  } else {
    refused = putInUse(*fresh, &what);
  }
  metrics::ConfigReload(!refused);

  if (refused) {
    std::string release;
    if (auto client = agollo::DefaultClient()) release = client->GetReleaseKey(event.Namespace);
    // The decoding's failure line is its report; a failed trial is not
    // logged yet.
    refuse(refused,
           "configuration: release " + printableKey(release) + " of " +
               printableKey(event.Namespace) + " refused (" + what +
               "); the service runs on the last good configuration",
           /*logged=*/fresh == nullptr);
    return refused;
  }
  {
    MutexLock lock(&mu_);
    refused_.clear();
  }
  metrics::ConfigRefused(false);
  // The listener is bound once, at start-up.
  bool moved = false;
  {
    MutexLock lock(&mu_);
    moved = startMetricsAddr_ && *startMetricsAddr_ != metricsAddr();
  }
  if (moved) {
    log::Warn("metrics.addr changed: the operator listener keeps its address until the next start");
  }
  return Error();
}

api::Context Service::JobContext(std::stop_token stop) const {
  return api::DefaultContext(std::move(stop));
}

}  // namespace crontab::cmd
