// The configuration record of the service and its sections.
//
// A record is a plain value: copying it copies everything. The process keeps
// one current record (configs.h), replaced as a whole on every reload. A new
// record holds the empty state: empty texts, zeros, false, every optional
// section absent, and the mail port 465.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crontab::configs {

// One MySQL database.
struct EntityMysql {
  std::string Addr;      // host:port; empty means not configured
  std::string Username;  // key "user"
  std::string Password;  // secret
  std::string Database;  // key "db"; also the registry name of the database
  int64_t MaxOpen = 0;   // key "max_open"; <= 0 means no limit
  int64_t MaxIdle = 0;   // key "max_idle"; <= 0 means the pool's default (2)
  // Time limits of every connection, in whole seconds; <= 0 (or absent)
  // means the registry's default: 5 s to connect, 30 s for each answer of
  // the server and for each write (pkg/db/dsn.h). A statement that runs
  // longer than the read limit fails.
  int64_t ConnectTimeout = 0;  // key "connect_timeout"
  int64_t ReadTimeout = 0;     // key "read_timeout"
  int64_t WriteTimeout = 0;    // key "write_timeout"
  bool operator==(const EntityMysql&) const = default;
};

struct EntityBrand {
  int64_t ID = 0;
  std::string Tag;  // selects the job table: "brivel" or "zuno"
  std::string Domain;
  std::string Name;
  bool operator==(const EntityBrand&) const = default;
};

struct EntityLog {
  std::string Dir;
  std::string File;
  int64_t Level = 0;  // 1 warn, 2 info, 4 error, anything else debug
  bool SaveFile = false;
  bool operator==(const EntityLog&) const = default;
};

// Key "redis5".
struct Redis {
  std::string Host;  // empty means not configured
  std::string Pwd;   // secret; empty for none
  int64_t Port = 0;
  int64_t DB = 0;
  bool operator==(const Redis&) const = default;
};

// The remote game-SDK service.
struct EntityVAdi {
  std::string App;   // application id sent with every request
  std::string Key;   // signing key (secret)
  std::string Addr;  // host or IP; empty means no client is created
  int64_t Port = 0;
  bool operator==(const EntityVAdi&) const = default;
};

// Key "propServer"; read by nothing.
struct EntityPropServer {
  std::string Addr;
  int64_t Port = 0;
  int64_t TimeOut = 0;  // key "timeout"
  bool operator==(const EntityPropServer&) const = default;
};

// Key "alioss"; read by nothing. Keys are the field names.
struct Alioss {
  std::string AccessKeyID;
  std::string AccessKeySecret;  // secret
  std::string BucketName;
  std::string BucketDomain;
  std::string Endpoint;
  bool operator==(const Alioss&) const = default;
};

// Report mail settings.
struct EntityMail {
  std::string User;  // SMTP login and From address
  std::string Pass;  // secret
  std::string Host;
  int64_t Port = 465;  // 465 when the key is absent
  bool operator==(const EntityMail&) const = default;
};

// Key "metrics": the operator's HTTP listener (/metrics, /healthz, /readyz;
// internal/ops). Absent: no listener.
struct EntityMetrics {
  // host:port to bind, e.g. "127.0.0.1:9469"; empty means no listener. Read
  // once at start-up: a changed address applies at the next start (a reload
  // logs that it does not rebind).
  std::string Addr;  // key "addr"
  bool operator==(const EntityMetrics&) const = default;
};

// The whole configuration document. Keys (tag "yaml") in comments where they
// differ from the lower-cased field name.
struct EntityServer {
  int64_t Http = 0;                            // http
  std::optional<EntityMysql> MysqlExt;         // mysql_ext
  std::optional<EntityMysql> MySQLLog;         // mysql_log
  std::optional<EntityMysql> MySQLH5sdk;       // mysql_h5sdk
  EntityBrand Brand;                           // brand
  EntityLog Log;                               // log
  std::optional<Redis> Redis5;                 // redis5
  EntityVAdi VAdi;                             // vadi
  std::optional<EntityPropServer> PropServer;  // propServer
  std::optional<configs::Alioss> Alioss;       // alioss
  int64_t FishSendMoney = 0;                   // fish_send_money
  int64_t FishYesSendMoney = 0;                // fish_send_yes_money
  int64_t LimitGiveCard = 0;                   // limit_give_card
  bool WishConfig = false;                     // wish_config
  EntityMail Mail;                             // mail
  std::vector<std::string> FishRankMailTo;     // fish_rank_mail_to
  std::vector<std::string> AlertMailTo;        // alert_mail_to: a failed job run
  std::optional<EntityMetrics> Metrics;        // metrics
  bool operator==(const EntityServer&) const = default;
};

}  // namespace crontab::configs
