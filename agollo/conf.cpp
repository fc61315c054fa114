/*
 * Builds a Conf from environment variables or from a JSON file and reports the first problem as an
 * Error. Both entry points fill a local Conf, then hand it to ApplyEnvironment, which lays the
 * secret and the refresh interval from the environment over it, so a caller gets either a finished
 * Conf or an error. The Read helpers find a key through Member and leave their output untouched
 * when the key is absent or null, which is how a field keeps its initial value.
 */
#include "agollo/conf.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agollo/os_error.h"
#include "agollo/record.h"
#include "utils/text.h"

namespace crontab::agollo {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Gives one piece more than there are commas, so the result is never empty: "a,," yields "a", ""
// and "".
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The member of `obj` for `key`: exact first, then without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact key gets a full pass of its own because object keys are kept sorted: with both
  // "APPID" and "appId" present, a single loose pass would stop at "APPID".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Names only the JSON type of the value, not its content, so a secret of the wrong kind stays out
// of the message.
Error WrongKind(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return Error("json: cannot unmarshal " + std::string(got.type_name()) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want));
}

Error ReadText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return WrongKind(key, "string", *v);
  out = v->get<std::string>();
  return Error();
}

Error ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_boolean()) return WrongKind(key, "bool", *v);
  out = v->get<bool>();
  return Error();
}

Error ReadList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_array()) return WrongKind(key, "[]string", *v);
  // Collected aside and moved at the end, so a bad element halfway leaves `out` as it was.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return WrongKind(key, "[]string", e);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Error();
}

constexpr int64_t kMaxRefreshSeconds = 86400;

Error BadRefresh(std::string_view where) {
  return Error(std::string(where) + ": not a whole number of seconds from 1 to " +
               std::to_string(kMaxRefreshSeconds));
}

Error ReadRefresh(const nlohmann::json& obj, std::string_view key, std::chrono::milliseconds& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Error();
  // Refuses 1.5 and also 60.0, which the parser holds as a floating-point number. An unsigned
  // value too large for int64_t turns negative in the conversion below and fails the lower bound.
  if (!v->is_number_integer()) return WrongKind(key, "int", *v);
  const int64_t seconds = v->get<int64_t>();
  if (seconds < 1 || seconds > kMaxRefreshSeconds) {
    return BadRefresh(key);
  }
  out = std::chrono::seconds(seconds);
  return Error();
}

// "agollo_secret" and "agollo_refresh_interval_seconds", when set, over
// whatever the settings hold.
Error ApplyEnvironment(Conf& c) {
  if (std::string secret = Env("agollo_secret"); !secret.empty()) c.Secret = std::move(secret);
  const std::string refresh = Env("agollo_refresh_interval_seconds");
  if (refresh.empty()) return Error();
  int64_t seconds = 0;
  for (char ch : refresh) {
    // The size test comes before the multiplication, so the largest value multiplied is 86400 and
    // `seconds` cannot overflow: twenty nines stop at the sixth digit, when it holds 99999.
    if (ch < '0' || ch > '9' || seconds > kMaxRefreshSeconds) {
      return BadRefresh("agollo_refresh_interval_seconds");
    }
    seconds = seconds * 10 + (ch - '0');
  }
  // Catches what the loop lets through: "0", and "86401", which passes the limit only with its
  // last digit.
  if (seconds < 1 || seconds > kMaxRefreshSeconds) {
    return BadRefresh("agollo_refresh_interval_seconds");
  }
  c.RefreshInterval = std::chrono::seconds(seconds);
  return Error();
}

}  // namespace

void PrintTo(const Conf& c, std::ostream* os) {
  *os << "{AppID: \"" << c.AppID << "\", Cluster: \"" << c.Cluster << "\", NameSpaceNames: [";
  for (size_t n = 0; n < c.NameSpaceNames.size(); ++n) {
    *os << (n ? ", \"" : "\"") << c.NameSpaceNames[n] << "\"";
  }
  *os << "], IP: \"" << c.IP << "\", OneNamespaceMode: " << c.OneNamespaceMode << ", TagName: \""
      << c.TagName << "\", EnableLocalCache: " << c.EnableLocalCache
      << ", Secret: " << (c.Secret.empty() ? "unset" : "set")
      << ", RefreshInterval: " << c.RefreshInterval.count() << "ms}";
}

Result<Conf> NewConfWithENV() {
  Conf c;
  c.AppID = Env("agollo_appid");
  c.Cluster = Env("agollo_cluster");
  c.NameSpaceNames = SplitComma(Env("agollo_namespaces"));
  c.IP = Env("agollo_ip");
  c.TagName = Env("agollo_tagname");
  const std::string one = Env("agollo_onenamespacemode");
  c.OneNamespaceMode = one == "1" || one == "yes";
  c.EnableLocalCache = false;
  if (c.AppID.empty() || c.IP.empty()) return Error("environment variable not set");
  if (c.Cluster.empty()) c.Cluster = "default";
  if (Error err = ApplyEnvironment(c)) return err;
  return c;
}

Result<Conf> NewConf(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  // OsError reads errno, so it has to come before the output, which could change it.
  if (!in) {
    Error err = OsError("open", file_name);
    std::cout << "err: " << err.text() << std::endl;
    return err;
  }
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it stopped at; keep only where.
    return Error("invalid JSON in " + file_name + " at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    // 1e999 is well-formed JSON but fits no double, so it raises a different exception from
    // parse_error.
    return Error("invalid JSON in " + file_name + ": a number is out of range");
  }
  if (!doc.is_object()) return WrongKind("", "Conf", doc);
  Conf c;
  // The braced list runs all the reads, in order, before the loop looks at the first result; the
  // earliest error in the list is returned. A bad interval in the file therefore fails even when
  // the environment would replace it.
  for (Error err :
       {ReadText(doc, "appId", c.AppID), ReadText(doc, "cluster", c.Cluster),
        ReadList(doc, "namespaceNames", c.NameSpaceNames), ReadText(doc, "ip", c.IP),
        ReadBool(doc, "oneNamespaceMode", c.OneNamespaceMode), ReadText(doc, "tagname", c.TagName),
        ReadBool(doc, "enable_local_cache", c.EnableLocalCache), ReadText(doc, "secret", c.Secret),
        ReadRefresh(doc, "refreshIntervalSeconds", c.RefreshInterval)}) {
    if (err) return err;
  }
  if (Error err = ApplyEnvironment(c)) return err;
  return c;
}

}  // namespace crontab::agollo
