/*
 * Maps document keys to the members of the configuration structs, one table per struct. Each row
 * gives the field's own name, a pointer to the member and its key under the tag "yaml"; under
 * another tag the name is what counts. A section inside EntityServer is described by the table of
 * its own struct. The tables are function-local statics, built on first use and then shared by
 * reference. A new struct member needs a row here to be filled from a document.
 */
#include "configs/entity_fields.h"

namespace crontab::agollo {

using namespace configs;  // NOLINT: the tables below name many members

// Username is read from user and Database from db under yaml, while another tag expects username
// and database. A section {addr: "h:3306", db: log} sets Addr and Database and leaves the pool
// sizes and time limits at 0.
const FieldTable<EntityMysql>& RecordFields<EntityMysql>::Get() {
  static const FieldTable<EntityMysql> t{
      {"Addr", &EntityMysql::Addr, {{"yaml", "addr"}}},
      {"Username", &EntityMysql::Username, {{"yaml", "user"}}},
      {"Password", &EntityMysql::Password, {{"yaml", "password"}}},
      {"Database", &EntityMysql::Database, {{"yaml", "db"}}},
      {"MaxOpen", &EntityMysql::MaxOpen, {{"yaml", "max_open"}}},
      {"MaxIdle", &EntityMysql::MaxIdle, {{"yaml", "max_idle"}}},
      {"ConnectTimeout", &EntityMysql::ConnectTimeout, {{"yaml", "connect_timeout"}}},
      {"ReadTimeout", &EntityMysql::ReadTimeout, {{"yaml", "read_timeout"}}},
      {"WriteTimeout", &EntityMysql::WriteTimeout, {{"yaml", "write_timeout"}}},
  };
  return t;
}

const FieldTable<EntityBrand>& RecordFields<EntityBrand>::Get() {
  static const FieldTable<EntityBrand> t{
      {"ID", &EntityBrand::ID, {{"yaml", "id"}}},
      {"Tag", &EntityBrand::Tag, {{"yaml", "tag"}}},
      {"Domain", &EntityBrand::Domain, {{"yaml", "domain"}}},
      {"Name", &EntityBrand::Name, {{"yaml", "name"}}},
  };
  return t;
}

// The key savefile is one word, unlike max_open or read_timeout.
const FieldTable<EntityLog>& RecordFields<EntityLog>::Get() {
  static const FieldTable<EntityLog> t{
      {"Dir", &EntityLog::Dir, {{"yaml", "dir"}}},
      {"File", &EntityLog::File, {{"yaml", "file"}}},
      {"Level", &EntityLog::Level, {{"yaml", "level"}}},
      {"SaveFile", &EntityLog::SaveFile, {{"yaml", "savefile"}}},
  };
  return t;
}

// Here db is a number, whereas the same key in a MySQL section is text.
const FieldTable<Redis>& RecordFields<Redis>::Get() {
  static const FieldTable<Redis> t{
      {"Host", &Redis::Host, {{"yaml", "host"}}},
      {"Pwd", &Redis::Pwd, {{"yaml", "pwd"}}},
      {"Port", &Redis::Port, {{"yaml", "port"}}},
      {"DB", &Redis::DB, {{"yaml", "db"}}},
  };
  return t;
}

// App is text, so a numeric id must be quoted: app: "10001" decodes, app: 10001 is a type error.
const FieldTable<EntityVAdi>& RecordFields<EntityVAdi>::Get() {
  static const FieldTable<EntityVAdi> t{
      {"App", &EntityVAdi::App, {{"yaml", "app"}}},
      {"Key", &EntityVAdi::Key, {{"yaml", "key"}}},
      {"Addr", &EntityVAdi::Addr, {{"yaml", "addr"}}},
      {"Port", &EntityVAdi::Port, {{"yaml", "port"}}},
  };
  return t;
}

const FieldTable<EntityPropServer>& RecordFields<EntityPropServer>::Get() {
  static const FieldTable<EntityPropServer> t{
      {"Addr", &EntityPropServer::Addr, {{"yaml", "addr"}}},
      {"Port", &EntityPropServer::Port, {{"yaml", "port"}}},
      {"TimeOut", &EntityPropServer::TimeOut, {{"yaml", "timeout"}}},
  };
  return t;
}

// These keys are spelled like the members, but matching ignores case, so accesskeysecret also
// fills AccessKeySecret.
const FieldTable<Alioss>& RecordFields<Alioss>::Get() {
  static const FieldTable<Alioss> t{
      {"AccessKeyID", &Alioss::AccessKeyID, {{"yaml", "AccessKeyID"}}},
      {"AccessKeySecret", &Alioss::AccessKeySecret, {{"yaml", "AccessKeySecret"}}},
      {"BucketName", &Alioss::BucketName, {{"yaml", "BucketName"}}},
      {"BucketDomain", &Alioss::BucketDomain, {{"yaml", "BucketDomain"}}},
      {"Endpoint", &Alioss::Endpoint, {{"yaml", "Endpoint"}}},
  };
  return t;
}

// Without a port key the member keeps its initial 465. The password key is pass here, not password
// as for MySQL.
const FieldTable<EntityMail>& RecordFields<EntityMail>::Get() {
  static const FieldTable<EntityMail> t{
      {"User", &EntityMail::User, {{"yaml", "user"}}},
      {"Pass", &EntityMail::Pass, {{"yaml", "pass"}}},
      {"Host", &EntityMail::Host, {{"yaml", "host"}}},
      {"Port", &EntityMail::Port, {{"yaml", "port"}}},
  };
  return t;
}

const FieldTable<EntityMetrics>& RecordFields<EntityMetrics>::Get() {
  static const FieldTable<EntityMetrics> t{
      {"Addr", &EntityMetrics::Addr, {{"yaml", "addr"}}},
  };
  return t;
}

// Optional sections stay absent when their key is missing, whereas brand, log, vadi and mail are
// then present with their initial values. The word order differs in fish_send_yes_money, which
// fills FishYesSendMoney.
const FieldTable<EntityServer>& RecordFields<EntityServer>::Get() {
  static const FieldTable<EntityServer> t{
      {"Http", &EntityServer::Http, {{"yaml", "http"}}},
      {"MysqlExt", &EntityServer::MysqlExt, {{"yaml", "mysql_ext"}}},
      {"MySQLLog", &EntityServer::MySQLLog, {{"yaml", "mysql_log"}}},
      {"MySQLH5sdk", &EntityServer::MySQLH5sdk, {{"yaml", "mysql_h5sdk"}}},
      {"Brand", &EntityServer::Brand, {{"yaml", "brand"}}},
      {"Log", &EntityServer::Log, {{"yaml", "log"}}},
      {"Redis5", &EntityServer::Redis5, {{"yaml", "redis5"}}},
      {"VAdi", &EntityServer::VAdi, {{"yaml", "vadi"}}},
      {"PropServer", &EntityServer::PropServer, {{"yaml", "propServer"}}},
      {"Alioss", &EntityServer::Alioss, {{"yaml", "alioss"}}},
      {"FishSendMoney", &EntityServer::FishSendMoney, {{"yaml", "fish_send_money"}}},
      {"FishYesSendMoney", &EntityServer::FishYesSendMoney, {{"yaml", "fish_send_yes_money"}}},
      {"LimitGiveCard", &EntityServer::LimitGiveCard, {{"yaml", "limit_give_card"}}},
      {"WishConfig", &EntityServer::WishConfig, {{"yaml", "wish_config"}}},
      {"Mail", &EntityServer::Mail, {{"yaml", "mail"}}},
      {"FishRankMailTo", &EntityServer::FishRankMailTo, {{"yaml", "fish_rank_mail_to"}}},
      {"AlertMailTo", &EntityServer::AlertMailTo, {{"yaml", "alert_mail_to"}}},
      {"Metrics", &EntityServer::Metrics, {{"yaml", "metrics"}}},
  };
  return t;
}

}  // namespace crontab::agollo
