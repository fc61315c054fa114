#include "cmd/crontab/check.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "agollo/agollo.h"
#include "agollo/backup.h"
#include "agollo/cache.h"
#include "agollo/limits.h"
#include "api/mail.h"
#include "cmd/crontab/once.h"
#include "cmd/crontab/schedule.h"
#include "cmd/crontab/service.h"
#include "configs/entity_fields.h"
#include "gsdkclient/gsdk.h"
#include "pkg/db/db.h"
#include "pkg/redis/redis.h"
#include "tools/mail.h"
#include "utils/text.h"

namespace crontab::cmd {
namespace {

using agollo::Value;

// The mail dialogue of a check has no message to send: half a minute is
// plenty for a server that answers at all.
constexpr std::chrono::seconds kMailDialogue{30};
// The first notifications request carries every namespace at id -1, which
// the configuration service answers at once; a hold means it is stuck.
constexpr std::chrono::seconds kFirstPoll{10};
// The data id of the cards, which the card gift reads before each gift.
constexpr int64_t kCardData = 258;

// A text of the configuration (a host, a database name, a key) as a line
// shows it: one line, not too long.
std::string shown(std::string_view text, size_t max = 80) {
  std::string out;
  for (char c : text.substr(0, max)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  if (text.size() > max) out += "...";
  return out;
}

// `text` on one line: its lines joined by a blank (a decoding error lists
// one mismatch per line), any other control character as '?'.
std::string oneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      gap = !out.empty();
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out += ' ';
    gap = false;
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

// Writes the lines and remembers whether one failed.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void Ok(std::string_view item, std::string_view detail) { line(CheckStatus::kOk, item, detail); }
  void Skip(std::string_view item, std::string_view detail) {
    line(CheckStatus::kSkip, item, detail);
  }
  void Fail(std::string_view item, std::string_view detail) {
    line(CheckStatus::kFail, item, detail);
  }
  bool failed() const { return failed_; }

 private:
  void line(CheckStatus status, std::string_view item, std::string_view detail) {
    if (status == CheckStatus::kFail) failed_ = true;
    const std::string text = CheckLine(status, item, detail) + "\n";
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }

  std::FILE* const out_;
  bool failed_ = false;
};

// ---- Unknown keys ----

// The field of R that `key` fills under `tag` (exactly or without regard to
// letter case, as the decoder matches), or null.
template <class R>
const agollo::Field<R>* fieldOf(std::string_view key, std::string_view tag) {
  for (const auto& field : agollo::RecordFields<R>::Get()) {
    if (utils::EqualFold(field.KeyFor(tag), key)) return &field;
  }
  return nullptr;
}

using KeyWalk = void (*)(const Value& in, std::string_view tag, const std::string& path,
                         std::vector<std::string>& unknown);

// A section whose fields are all plain values.
template <class R>
void sectionKeys(const Value& in, std::string_view tag, const std::string& path,
                 std::vector<std::string>& unknown) {
  const Value::Map* map = in.AsMap();
  if (map == nullptr) return;  // the decoder has said what is wrong with it
  for (const auto& m : *map) {
    if (fieldOf<R>(m.key, tag) == nullptr) unknown.push_back(agollo::JoinPath(path, m.key));
  }
}

// The sections of the record, by field name. A field not listed here is a
// value (a number, a text, a list of texts).
const std::map<std::string_view, KeyWalk>& sections() {
  static const std::map<std::string_view, KeyWalk> table{
      {"MysqlExt", &sectionKeys<configs::EntityMysql>},
      {"MySQLLog", &sectionKeys<configs::EntityMysql>},
      {"MySQLH5sdk", &sectionKeys<configs::EntityMysql>},
      {"Brand", &sectionKeys<configs::EntityBrand>},
      {"Log", &sectionKeys<configs::EntityLog>},
      {"Redis5", &sectionKeys<configs::Redis>},
      {"VAdi", &sectionKeys<configs::EntityVAdi>},
      {"PropServer", &sectionKeys<configs::EntityPropServer>},
      {"Alioss", &sectionKeys<configs::Alioss>},
      {"Mail", &sectionKeys<configs::EntityMail>},
      {"Metrics", &sectionKeys<configs::EntityMetrics>},
  };
  return table;
}

std::vector<std::string> unknownKeys(const Value& in, std::string_view tag) {
  std::vector<std::string> unknown;
  const Value::Map* map = in.AsMap();
  if (map == nullptr) return unknown;
  for (const auto& m : *map) {
    const auto* field = fieldOf<configs::EntityServer>(m.key, tag);
    if (field == nullptr) {
      unknown.push_back(m.key);
    } else if (auto it = sections().find(field->name); it != sections().end()) {
      it->second(m.value, tag, m.key, unknown);
    }
  }
  return unknown;
}

// ---- The items ----

void checkBrand(const configs::EntityServer& conf, Printer& p) {
  const std::string& tag = conf.Brand.Tag;
  std::vector<std::string> jobs;
  for (const auto& row : JobTable()) {
    if (row.brand == tag) jobs.push_back(row.job);
  }
  if (tag.empty()) {
    p.Fail("brand", "no brand.tag: the service would run no job");
  } else if (jobs.empty()) {
    p.Fail("brand \"" + shown(tag, 40) + "\"",
           "no job table (brivel or zuno): the service would run no job");
  } else {
    p.Ok("brand " + tag, "jobs " + joined(jobs, ", "));
  }
}

// The error's own reason, without the context that the item's name gives.
std::string reason(const Error& err) {
  const Error cause = err.cause();
  return cause ? cause.text() : err.text();
}

void checkDatabase(std::string_view key, const std::optional<configs::EntityMysql>& section,
                   Printer& p) {
  const std::string name = "database " + std::string(key);
  if (!section || section->Addr.empty()) {
    p.Skip(name, "not configured");
    return;
  }
  const std::string item =
      name + " (" + shown(section->Addr) + "/" + shown(section->Database) + ")";
  // A registry of its own: the check opens and pings as the service's
  // start-up does, with the same options, and closes it again.
  db::Registry registry;
  Error err = OpenDatabase(section, registry);
  registry.Close();
  if (err) {
    p.Fail(item, reason(err));
  } else {
    p.Ok(item, "connected, ping");
  }
}

void checkRedis(const std::optional<configs::Redis>& section, Printer& p) {
  if (!section || section->Host.empty()) {
    p.Skip("redis", "not configured");
    return;
  }
  const redis::Options options = RedisOptionsFrom(*section);
  const std::string item =
      "redis " + shown(options.Addr) + " (db " + std::to_string(section->DB) + ")";
  redis::Client client(options);
  auto pong = client.Ping();
  if (!pong.ok()) {
    p.Fail(item, pong.error().text());
  } else {
    p.Ok(item, shown(*pong));
  }
}

void checkVadi(const configs::EntityVAdi& section, Printer& p) {
  if (section.Addr.empty()) {
    p.Skip("vadi", "not configured (no addr): card gifts cannot be made");
    return;
  }
  const std::string item = "vadi " + shown(section.Addr) + ":" + std::to_string(section.Port) +
                           " (app " + shown(section.App, 40) + ")";
  gsdk::Option option;
  option.IP = section.Addr;
  option.Port = section.Port;
  option.AppID = section.App;
  option.AuthKey = section.Key;
  std::shared_ptr<gsdk::Instance> instance;
  try {
    instance = gsdk::NewInstance(option);
  } catch (const std::exception& e) {
    p.Fail(item, std::string("connect: ") + e.what());
    return;
  }
  Result<gsdk::PropMap> props =
      instance->NewClient()->TryGetProp(hprose::Value(int64_t{0}), {kCardData});
  if (props.ok()) {
    p.Ok(item, "connected; signature accepted (GetProp answered)");
  } else if (props.error().code() == ErrorCode::kPeer) {
    p.Fail(item, "connected; the service refused the signed call: " + props.error().text());
  } else {
    p.Fail(item, "connected; the signed call failed: " + props.error().text());
  }
}

void checkMail(const configs::EntityServer& conf, Printer& p) {
  const configs::EntityMail& mail = conf.Mail;
  if (mail.Host.empty()) {
    std::vector<std::string> lists;
    if (!conf.FishRankMailTo.empty()) lists.push_back("fish_rank_mail_to");
    if (!conf.AlertMailTo.empty()) lists.push_back("alert_mail_to");
    if (lists.empty()) {
      p.Skip("mail", "not configured (no host)");
    } else {
      p.Fail("mail", "not configured (no host), but " + joined(lists, " and ") +
                         (lists.size() == 1 ? " names" : " name") +
                         " recipients: those mails cannot be sent");
    }
    return;
  }
  tools::SmtpServer server = api::ServerFromConfig(mail);
  server.TransferTimeout = kMailDialogue;
  const std::string item = "mail " + shown(mail.Host) + ":" + std::to_string(mail.Port) + " (" +
                           (server.ImplicitTLS ? "TLS" : "STARTTLS") +
                           (mail.User.empty() ? ", no login" : ", login " + shown(mail.User)) + ")";
  auto check = tools::CheckServer(server);
  if (!check.ok()) {
    p.Fail(item, check.error().text());
    return;
  }
  std::string detail = "connected";
  if (!check->tls) detail += ", no TLS (the server offers no STARTTLS)";
  if (!server.ImplicitTLS && check->tls) detail += ", STARTTLS";
  if (!check->mechanism.empty()) {
    detail += ", login (AUTH " + shown(check->mechanism, 20) + ")";
  } else if (!mail.User.empty()) {
    detail += ", no login (the server offers no AUTH)";
  }
  p.Ok(item, detail + "; no mail sent");
}

// ---- Where the document comes from ----

// At most `limit` bytes of `in`; an error when there are more or it fails.
Result<std::string> readAll(std::FILE* in, size_t limit) {
  std::string text;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    text.append(buf, n);
    if (text.size() > limit) {
      return Error("longer than " + std::to_string(limit >> 20) +
                   " MiB, more than the configuration service serves");
    }
    if (n < sizeof buf) break;
  }
  if (std::ferror(in)) return Error(std::string("cannot read: ") + std::strerror(errno));
  return text;
}

Result<std::string> readDocument(const std::string& file) {
  if (file == "-") return readAll(stdin, agollo::kMaxReplyBytes);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return Error(std::string("cannot open: ") + std::strerror(errno));
  return readAll(in.get(), agollo::kMaxReplyBytes);
}

// Decodes `input` for the item `item`: the document, or a FAIL line.
std::optional<Document> decoded(const Result<Value>& input, std::string_view tag,
                                const std::string& item, std::string_view okDetail, Printer& p) {
  Result<Document> doc = input.ok() ? DecodeInput(*input, tag) : Result<Document>(input.error());
  if (!doc.ok()) {
    p.Fail(item, "does not decode: " + doc.error().text());
    return std::nullopt;
  }
  p.Ok(item, okDetail);
  return std::move(*doc);
}

// The configuration the service would load now in the working directory.
int checkLoaded(std::FILE* out) {
  Printer p(out);
  std::error_code ec;
  if (!std::filesystem::exists("agollo.json", ec) && !ec) {
    p.Fail("configuration",
           "no agollo.json in the working directory: the service would run idle, with nothing "
           "to check");
    return 2;
  }
  Result<agollo::Conf> read = agollo::NewConfWithENV();
  if (!read.ok()) read = agollo::NewConf("agollo.json");
  if (!read.ok()) {
    p.Fail("configuration", "agollo.json: " + read.error().text());
    return 2;
  }
  agollo::Conf conf = std::move(*read);
  const bool backup = conf.EnableLocalCache;
  // The client writes the backup file only with this setting on; the check
  // reads that file itself, below, and writes nothing.
  conf.EnableLocalCache = false;
  if (conf.TagName.empty()) conf.TagName = "config";  // as the client's start does
  agollo::ClientOptions options = agollo::DefaultOptions();
  options.NotificationsTimeout = kFirstPoll;
  agollo::SetDefaultOptions(options);

  const std::string service = "configuration service " + shown(conf.IP) + " (" +
                              shown(conf.AppID, 40) + "/" + shown(conf.Cluster, 40) + ")";
  std::optional<Document> doc;
  if (Error err = agollo::StartWithConf(conf)) {
    (void)agollo::Stop();
    p.Fail(service, err.text());
  } else {
    const agollo::BackupSnapshot snapshot = agollo::DefaultClient()->Snapshot();
    (void)agollo::Stop();
    std::vector<std::string> names;
    for (const auto& [ns, kv] : snapshot) names.push_back(shown(ns));
    p.Ok(service, "fetched " + joined(names, ", "));
    doc = decoded(agollo::DecodeSnapshot(snapshot, conf.OneNamespaceMode), conf.TagName,
                  "document from the configuration service", "decodes", p);
  }
  if (!doc && backup) {
    const std::string file = agollo::DumpFileName(conf, "");
    const std::string item = "document from the backup file " + shown(file);
    auto snapshot = agollo::ReadBackupFile(file);
    if (!snapshot.ok()) {
      p.Fail(item, snapshot.error().text());
      return 2;
    }
    doc = decoded(agollo::DecodeSnapshot(*snapshot, conf.OneNamespaceMode), conf.TagName, item,
                  "decodes; the service would start from it", p);
  }
  if (!doc) return 2;
  return CheckDocument(*doc, out) && !p.failed() ? 0 : 1;
}

}  // namespace

std::string CheckLine(CheckStatus status, std::string_view item, std::string_view detail) {
  std::string line;
  switch (status) {
    case CheckStatus::kOk:
      line = "ok    ";
      break;
    case CheckStatus::kFail:
      line = "FAIL  ";
      break;
    case CheckStatus::kSkip:
      line = "skip  ";
      break;
  }
  line.append(oneLine(item)).append(": ").append(oneLine(detail));
  return line;
}

Result<Document> DecodeInput(const Value& input, std::string_view tag) {
  Document doc;
  if (Error err = agollo::DecodeRecord(input, doc.record, tag)) return err;
  doc.unknownKeys = unknownKeys(input, tag);
  return doc;
}

Result<Document> DecodeYaml(const std::string& text) {
  auto input = agollo::DecodeSnapshot({{"crontab.yaml", {{"content", text}}}}, true);
  if (!input.ok()) return input.error();
  return DecodeInput(*input, "yaml");
}

bool CheckDocument(const Document& doc, std::FILE* out) {
  Printer p(out);
  for (const auto& key : doc.unknownKeys) {
    p.Fail("key " + shown(key), "not a key of the configuration (the service ignores it)");
  }
  const configs::EntityServer& conf = doc.record;
  checkBrand(conf, p);
  checkDatabase("mysql_ext", conf.MysqlExt, p);
  checkDatabase("mysql_log", conf.MySQLLog, p);
  checkDatabase("mysql_h5sdk", conf.MySQLH5sdk, p);
  checkRedis(conf.Redis5, p);
  checkVadi(conf.VAdi, p);
  checkMail(conf, p);
  return !p.failed();
}

int Check(const std::optional<std::string>& file, std::FILE* out) {
  if (!file) return checkLoaded(out);
  const std::string item = "document " + (*file == "-" ? "(standard input)" : shown(*file));
  Printer p(out);
  auto text = readDocument(*file);
  if (!text.ok()) {
    p.Fail(item, text.error().text());
    return 2;
  }
  auto doc = DecodeYaml(*text);
  if (!doc.ok()) {
    p.Fail(item, "does not decode: " + doc.error().text());
    return 2;
  }
  p.Ok(item, "decodes");
  return CheckDocument(*doc, out) ? 0 : 1;
}

int CheckCommand(const std::optional<std::string>& file) {
  // A peer that hangs up must not end the process by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The lines keep standard output; whatever a library writes there goes to
  // standard error.
  std::FILE* out = KeepStandardOutputForAnswer();
  const int status = Check(file, out);
  std::fflush(stdout);
  if (out != stdout) std::fclose(out);
  return status;
}

}  // namespace crontab::cmd
