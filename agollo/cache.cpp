/*
 * Holds key/value pairs per namespace and turns them into the value tree that a record is decoded
 * from. NamespaceCache hands out shared Cache objects, each with its own lock; where both locks
 * are needed, the table's is taken first. Snapshot copies all pairs, and Dump and DecodeInput work
 * on such a copy, so no lock is held during file access or parsing. DecodeSnapshot chooses YAML,
 * JSON or plain pairs by the namespace name. Both parsers let their library build a document first
 * and convert it afterwards, under a depth limit and, for YAML, a budget of expanded nodes and
 * bytes.
 */
#include "agollo/cache.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "agollo/backup.h"
#include "agollo/limits.h"

namespace crontab::agollo {

std::optional<std::string> Cache::Get(const std::string& key) const {
  MutexLock lock(&mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}

void Cache::Set(const std::string& key, std::string value) {
  MutexLock lock(&mu_);
  kv_[key] = std::move(value);
}

void Cache::Delete(const std::string& key) {
  MutexLock lock(&mu_);
  kv_.erase(key);
}

KeyValues Cache::Dump() const {
  MutexLock lock(&mu_);
  return kv_;
}

KeyValues Cache::Replace(KeyValues next) {
  MutexLock lock(&mu_);
  // After the swap `next` holds the previous map, so the lock covers no copying.
  kv_.swap(next);
  return next;
}

std::shared_ptr<Cache> NamespaceCache::MustGetCache(const std::string& ns) {
  // The common case needs only the shared lock. Another thread may insert the namespace before the
  // exclusive lock is taken, so the slot is tested again and both callers get the same Cache.
  if (auto c = Find(ns)) return c;
  WriterMutexLock lock(&mu_);
  auto& slot = caches_[ns];
  if (!slot) slot = std::make_shared<Cache>();
  return slot;
}

std::shared_ptr<Cache> NamespaceCache::Find(const std::string& ns) const {
  ReaderMutexLock lock(&mu_);
  auto it = caches_.find(ns);
  return it == caches_.end() ? nullptr : it->second;
}

void NamespaceCache::Drain() {
  WriterMutexLock lock(&mu_);
  // A caller that still holds a Cache keeps it alive, but what it writes there no longer shows in
  // Snapshot.
  caches_.clear();
}

std::map<std::string, KeyValues> NamespaceCache::Snapshot() const {
  ReaderMutexLock lock(&mu_);
  std::map<std::string, KeyValues> out;
  // Each cache is locked only for its own copy: a namespace is copied whole, but two of them may
  // stem from different moments.
  for (const auto& [ns, cache] : caches_) out.emplace(ns, cache->Dump());
  return out;
}

Error NamespaceCache::Dump(const std::string& file) const {
  return WriteBackupFile(file, Snapshot());
}

Error NamespaceCache::Load(const std::string& file) {
  Drain();
  auto snapshot = ReadBackupFile(file);
  if (!snapshot.ok()) return snapshot.error();
  // Namespaces appear one by one, so a Snapshot taken meanwhile may hold only some of them.
  for (auto& [ns, kv] : *snapshot) MustGetCache(ns)->Replace(std::move(kv));
  return Error();
}

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when nothing follows `from`, so callers check the length themselves; otherwise "+" would
// pass as a decimal and "0x" as a hexadecimal number.
bool AllOf(const std::string& s, size_t from, bool (*pred)(char)) {
  for (size_t n = from; n < s.size(); ++n) {
    if (!pred(s[n])) return false;
  }
  return true;
}

// [-+]?[0-9]+
bool IsDecimal(const std::string& s) {
  const size_t from = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return s.size() > from && AllOf(s, from, IsDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(const std::string& s) {
  size_t n = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t int_digits = 0, frac_digits = 0;
  while (n < s.size() && IsDigit(s[n])) ++n, ++int_digits;
  if (n < s.size() && s[n] == '.') {
    ++n;
    while (n < s.size() && IsDigit(s[n])) ++n, ++frac_digits;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, "." and "-" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    ++n;
    if (n < s.size() && (s[n] == '-' || s[n] == '+')) ++n;
    size_t exp_digits = 0;
    while (n < s.size() && IsDigit(s[n])) ++n, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return n == s.size();
}

// A plain scalar resolved as YAML does: null, booleans (including the
// yes/no/on/off words of YAML 1.1), integers (decimal, 0x, 0o), floats.
Value ResolvePlain(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return Value();
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  try {
    // Must come before the IsFloat test, which accepts "12" as well and would turn integers into
    // doubles.
    if (IsDecimal(s)) {
      try {
        // The explicit base 10 keeps a leading zero from meaning octal: "010" is 10.
        return static_cast<int64_t>(std::stoll(s, nullptr, 10));
      } catch (const std::out_of_range&) {
        // Beyond int64 the value becomes the nearest double: 9223372036854775809 gives
        // 9223372036854775808.0. If it is too large even for a double, stod throws out of this
        // handler into the outer one and the text is kept.
        return std::stod(s);
      }
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s, 2, IsHexDigit)) {
      // Hexadecimal and octal numbers have no fallback to double: 0xffffffffffffffff exceeds int64
      // and stays text.
      return static_cast<int64_t>(std::stoll(s.substr(2), nullptr, 16));
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s, 2, IsOctDigit)) {
      return static_cast<int64_t>(std::stoll(s.substr(2), nullptr, 8));
    }
    if (IsFloat(s)) return std::stod(s);
  } catch (const std::exception&) {
    return s;  // out of range: keep the text
  }
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Converts a yaml-cpp tree into a Value with its aliases expanded, within the
// document budget of limits.h. yaml-cpp shares an aliased node instead of
// copying it, so a small document can stand for an enormous tree (an alias
// fan-out) or for an endless one (an alias inside the node it names).
class YamlExpander {
 public:
  // err_ is also the stop flag: once it is set, Convert returns empty values all the way up and
  // the partial tree is dropped here. The counters are not reset, so each document needs its own
  // expander.
  Result<Value> Run(const YAML::Node& root) {
    Value v = Convert(root);
    if (err_) return err_;
    return v;
  }

 private:
  // Counts one node holding `bytes` of text; false once over the budget.
  bool Charge(size_t bytes) {
    // Counts visits, not distinct nodes: ten aliases of a list of ten scalars cost 10 x 11 = 110.
    // This bounds the work as well as the size of the result.
    if (++nodes_ > kMaxDocumentNodes) {
      err_ = Error("yaml: the document expands to more than " +
                   std::to_string(kMaxDocumentNodes) + " nodes");
      return false;
    }
    bytes_ += bytes;
    if (bytes_ > kMaxDocumentBytes) {
      err_ = Error("yaml: the document expands to more than " +
                   std::to_string(kMaxDocumentBytes) + " bytes");
      return false;
    }
    return true;
  }

  // Enters a list or mapping; false when it is one of its own ancestors or
  // lies too deep.
  bool Enter(const YAML::Node& node) {
    // is() compares identity, not content, and an alias is the very node it names. Only open
    // ancestors are compared, so using an anchored list twice side by side is allowed, while "&x
    // [*x]" is refused.
    for (const auto& outer : path_) {
      if (outer.is(node)) {
        err_ = Error("yaml: an alias refers to a node that contains it");
        return false;
      }
    }
    if (path_.size() >= static_cast<size_t>(kMaxDocumentDepth)) {
      err_ = Error("yaml: nesting deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
      return false;
    }
    path_.push_back(node);
    return true;
  }

  Value Convert(const YAML::Node& node) {
    if (err_) return Value();
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        if (!Charge(node.Scalar().size())) return Value();
        const std::string& tag = node.Tag();
        // yaml-cpp tags quoted scalars "!", so "080" in quotes stays text where a bare 080 becomes
        // the integer 80.
        if (tag == "!" || tag == kStrTag) return node.Scalar();  // quoted or !!str
        return ResolvePlain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        if (!Charge(0) || !Enter(node)) return Value();
        Value::List list;
        for (const auto& e : node) {
          list.push_back(Convert(e));
          if (err_) return Value();
        }
        // The error returns above skip this pop; path_ is not read again once err_ is set.
        path_.pop_back();
        return list;
      }
      case YAML::NodeType::Map: {
        if (!Charge(0) || !Enter(node)) return Value();
        // A repeated key keeps its first position and takes its last value.
        Value::Map map;
        std::unordered_map<std::string, size_t> index;  // key -> position in map
        for (const auto& kv : node) {
          std::string key;
          if (kv.first.IsScalar()) {
            if (!Charge(kv.first.Scalar().size())) return Value();
            // Keys are not resolved as values are: a bare yes or 1 as a key stays the text "yes"
            // or "1".
            key = kv.first.Scalar();
          } else {
            (void)Convert(kv.first);  // charges the key and refuses a cycle through it
            if (err_) return Value();
            // A list or mapping used as a key is replaced by its YAML text. The conversion above
            // comes first so that Dump only sees a key within the limits.
            key = YAML::Dump(kv.first);
          }
          Value v = Convert(kv.second);
          if (err_) return Value();
          // map.size() is the position a new key is about to get. {a: 1, b: 2, a: 3} finds the
          // second "a" at position 0 and yields a = 3, b = 2. The index holds its own copy of the
          // key, which leaves `key` free to be moved.
          auto [at, fresh] = index.try_emplace(key, map.size());
          if (fresh) {
            map.push_back({std::move(key), std::move(v)});
          } else {
            map[at->second].value = std::move(v);
          }
        }
        path_.pop_back();
        return map;
      }
      default:
        if (!Charge(0)) return Value();
        return Value();
    }
  }

  Error err_;
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  std::vector<YAML::Node> path_;  // the lists and mappings around the node at hand
};

// A parsed JSON document as a Value; `depth` counts the enclosing arrays and
// objects. Nesting beyond kMaxDocumentDepth sets `err`.
Value FromJson(const nlohmann::json& j, int depth, Error& err) {
  if (err) return Value();
  // The root has depth 0, so kMaxDocumentDepth nested containers pass and one more fails; a scalar
  // inside the deepest one is still accepted.
  if ((j.is_array() || j.is_object()) && depth >= kMaxDocumentDepth) {
    err = Error("json: nesting deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
    return Value();
  }
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<int64_t>();
    // The parser reports non-negative integers as unsigned, so ordinary numbers such as 5 come
    // this way. Those above the int64 maximum become doubles and may lose low digits.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      Value::List list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(FromJson(e, depth + 1, err));
      return list;
    }
    case nlohmann::json::value_t::object: {
      Value::Map map;
      map.reserve(j.size());
      for (const auto& [k, v] : j.items()) map.push_back({k, FromJson(v, depth + 1, err)});
      return map;
    }
    default:
      return Value();
  }
}

}  // namespace

Error CheckYamlTree(const YAML::Node& root) {
  auto v = YamlExpander().Run(root);
  return v.ok() ? Error() : v.error();
}

Result<Value> ParseYaml(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0.
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // A text of nothing but comments loads as null and counts as an empty mapping, not as an error.
  if (root.IsNull()) return Value(Value::Map{});
  if (!root.IsMap()) return Error("yaml: the document is not a mapping");
  return YamlExpander().Run(root);
}

Result<Value> ParseJson(const std::string& text) {
  try {
    // Empty text is a syntax error here, unlike in ParseYaml; DecodeSnapshot skips empty content
    // before it gets this far.
    const auto doc = nlohmann::json::parse(text);
    if (doc.is_null()) return Value(Value::Map{});
    if (!doc.is_object()) return Error("json: the document is not an object");
    Error err;
    Value v = FromJson(doc, 0, err);
    if (err) return err;
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Error("json: syntax error at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    return Error("json: a number is out of range");  // 1e999
  }
}

Result<Value> DecodeSnapshot(const std::map<std::string, KeyValues>& snapshot, bool one_namespace) {
  Value::Map input;
  for (const auto& [ns, kv] : snapshot) {
    // The match may be anywhere in the name and YAML is tested first, so "app.json.yaml" and
    // "app.yaml.json" are both read as YAML.
    const bool yaml = ns.find(".yaml") != std::string::npos;
    const bool json = !yaml && ns.find(".json") != std::string::npos;
    if (!yaml && !json) {
      Value::Map map;
      for (const auto& [k, v] : kv) map.push_back({k, Value(v)});
      input.push_back({ns, std::move(map)});
      continue;
    }
    const auto content = kv.find("content");
    if (content == kv.end() || content->second.empty()) continue;
    auto parsed = yaml ? ParseYaml(content->second) : ParseJson(content->second);
    if (!parsed.ok()) return Error("namespace " + ns + ": " + parsed.error().text());
    input.push_back({ns, std::move(parsed).value()});
  }
  // Counts the namespaces that contributed, not those in the snapshot: of two, one with empty
  // content, the other's value is returned without its name. With none, the result is an empty
  // map.
  if (one_namespace && input.size() == 1) return std::move(input.front().value);
  return Value(std::move(input));
}

Result<Value> NamespaceCache::DecodeInput(bool one_namespace) const {
  return DecodeSnapshot(Snapshot(), one_namespace);
}

}  // namespace crontab::agollo
