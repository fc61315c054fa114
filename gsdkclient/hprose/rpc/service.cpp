/*
 * Turns the option texts of a service member into call settings and a remote name, and turns a
 * failed call's error into an exception. The option helpers look keys up in one list of pairs, and
 * SettingsFromOptions combines them into a fresh InvokeSettings. A missing or malformed text is
 * not reported: it leaves false, 0 or the default in place.
 */
#include "gsdkclient/hprose/rpc/service.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "gsdkclient/hprose/io/reader.h"
#include "utils/json.h"

namespace crontab::rpc {

namespace {

// The first pair wins when a key occurs twice. The result points into `options`, so it is valid
// only while that list lives unchanged.
const std::string* Find(const Options& options, const std::string& key) {
  for (const auto& [k, v] : options) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool BoolOption(const Options& options, const std::string& key) {
  const std::string* v = Find(options, key);
  bool on = false;
  return v != nullptr && hprose::ParseBoolText(*v, on) && on;
}

int64_t IntOption(const Options& options, const std::string& key) {
  const std::string* v = Find(options, key);
  if (v == nullptr) return 0;
  int64_t n = 0;
  std::string_view text = *v;
  // std::from_chars takes a leading minus but no plus, so "+30" must lose its sign to give 30.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number in range: "10s" stops at the "s" and gives 0, as does an
  // overflow.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

// JSON values as a JSON decoder into untyped values gives them: numbers as
// double, objects as UserDataMap, arrays as std::vector<std::any>. The
// decoder bounds the nesting, and with it this recursion.
std::any FromJSON(const utils::JsonValue& j) {
  if (const bool* b = j.Get<bool>()) return *b;
  if (const double* d = j.Get<double>()) return *d;
  if (const std::string* t = j.Get<std::string>()) return *t;
  if (const auto* a = j.Get<utils::JsonValue::Array>()) {
    std::vector<std::any> out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(FromJSON(e));
    return out;
  }
  if (const auto* o = j.Get<utils::JsonValue::Object>()) {
    UserDataMap out;
    for (const auto& [k, v] : *o) out[k] = FromJSON(v);
    return out;
  }
  // A value of none of the types above becomes an empty std::any.
  return std::any();
}

}  // namespace

InvokeSettings SettingsFromOptions(const Options& options) {
  InvokeSettings s;
  s.ByRef = BoolOption(options, "byref");
  s.Simple = BoolOption(options, "simple");
  s.Idempotent = BoolOption(options, "idempotent");
  s.Failswitch = BoolOption(options, "failswitch");
  s.Oneway = BoolOption(options, "oneway");
  s.JSONCompatible = BoolOption(options, "jsoncompat");
  s.Retry = IntOption(options, "retry");
  s.Timeout = std::chrono::nanoseconds(IntOption(options, "timeout"));
  if (const std::string* mode = Find(options, "result")) {
    std::string lower = *mode;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Other texts, "normal" among them, leave Mode as InvokeSettings set it.
    if (lower == "serialized") {
      s.Mode = ResultMode::Serialized;
    } else if (lower == "raw") {
      s.Mode = ResultMode::Raw;
    } else if (lower == "rawwithendtag") {
      s.Mode = ResultMode::RawWithEndTag;
    }
  }
  if (const std::string* data = Find(options, "userdata")) {
    Result<utils::JsonValue> j = utils::JsonDecodeWithError(*data);
    // Text that fails to decode, or whose top level is no object, adds no user data.
    if (j.ok()) {
      if (const auto* o = j->Get<utils::JsonValue::Object>()) {
        for (const auto& [k, v] : *o) s.userData[k] = FromJSON(v);
      }
    }
  }
  return s;
}

std::string RemoteName(const std::string& member, const Options& options, const std::string& ns) {
  const std::string* name = Find(options, "name");
  std::string remote = (name != nullptr && !name->empty()) ? *name : member;
  return ns.empty() ? remote : ns + "_" + remote;
}

void RaiseCallError(const Error& err) {
  // This test comes before the general throw so that the panic's stack gets into the message.
  if (const PanicError* p = AsPanicError(err)) {
    throw FatalError(p->Panic + "\r\n" + p->Stack);
  }
  throw FatalError(err);
}

}  // namespace crontab::rpc
