#include "configs/mask.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "agollo/cache.h"
#include "agollo/limits.h"
#include "utils/text.h"

namespace crontab::configs {
namespace {

// Returns true when something was masked.
bool maskJson(nlohmann::json& j) {
  bool masked = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key())) {
        it.value() = std::string(kMask);
        masked = true;
      } else {
        masked |= maskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) masked |= maskJson(e);
  }
  return masked;
}

bool maskYaml(YAML::Node node) {
  bool masked = false;
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->first.IsScalar() && IsSecretKey(it->first.Scalar())) {
        it->second = std::string(kMask);
        masked = true;
      } else {
        masked |= maskYaml(it->second);
      }
    }
  } else if (node.IsSequence()) {
    for (auto e : node) masked |= maskYaml(e);
  }
  return masked;
}

// True when `j` nests at most kMaxDocumentDepth deep (`depth` levels are
// around it already); the walk stops at that depth.
bool withinDepth(const nlohmann::json& j, int depth) {
  if (!j.is_array() && !j.is_object()) return true;
  if (depth >= agollo::kMaxDocumentDepth) return false;
  for (const auto& e : j) {
    if (!withinDepth(e, depth + 1)) return false;
  }
  return true;
}

// Masks a text that is not a document we can walk (it does not parse, or
// it is refused by the document budget), as it stands: wherever a key that
// is a secret name is followed by a colon, its value is replaced by the mask.
// The value is everything the key may own: a quoted scalar to its closing
// quote, a flow collection to its closing bracket (both across lines), a
// plain scalar in a flow collection to the next ',', '}' or ']', and in
// block context the rest of the line and every following line indented
// deeper than the key (block scalars, continued plain scalars, nested
// entries). Where the text is ambiguous, more is hidden rather than less.
class LineMasker {
 public:
  explicit LineMasker(std::string_view in) : in_(in) {}

  std::string Run() {
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '\n') {
        out_.push_back(c);
        line_ = ++i_;
        continue;
      }
      if (c == '#' && (i_ == line_ || isBlank(in_[i_ - 1]))) {
        copyTo(lineEnd(i_));  // a comment
        continue;
      }
      if (c == '{' || c == '[') ++flow_;
      if ((c == '}' || c == ']') && flow_ > 0) --flow_;
      if (isIndicator(c) || isBlank(c)) {
        out_.push_back(c);
        ++i_;
        continue;
      }
      scanToken();
    }
    return std::move(out_);
  }

 private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  static bool isIndicator(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
  }

  size_t lineEnd(size_t from) const {
    const size_t nl = in_.find('\n', from);
    return nl == std::string_view::npos ? in_.size() : nl;
  }

  void copyTo(size_t end) {
    out_.append(in_.substr(i_, end - i_));
    i_ = end;
  }

  // A quote opens a quoted scalar only where a scalar may begin: first on
  // its line or after an indicator ("it's" is plain text).
  bool quoteOpens() const {
    size_t p = i_;
    while (p > line_ && isBlank(in_[p - 1])) --p;
    if (p == line_) return true;
    const char before = in_[p - 1];
    return isIndicator(before) || before == '-' || before == '?';
  }

  // The end of the quoted scalar at `at` (after its closing quote), or npos.
  size_t quotedEnd(size_t at, size_t limit) const {
    const char q = in_[at];
    for (size_t p = at + 1; p < limit; ++p) {
      if (q == '"' && in_[p] == '\\') {
        ++p;
      } else if (in_[p] == q) {
        if (q == '\'' && p + 1 < limit && in_[p + 1] == '\'') {
          ++p;
        } else {
          return p + 1;
        }
      }
    }
    return std::string_view::npos;
  }

  // The end of the flow collection at `at` (after its closing bracket), or
  // the end of the text.
  size_t flowEnd(size_t at) const {
    int depth = 0;
    for (size_t p = at; p < in_.size(); ++p) {
      const char c = in_[p];
      if ((c == '"' || c == '\'') && (p == at || isIndicator(in_[p - 1]) || isBlank(in_[p - 1]))) {
        const size_t end = quotedEnd(p, in_.size());
        if (end == std::string_view::npos) return in_.size();
        p = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
    }
    return in_.size();
  }

  // A key candidate at i_: a quoted scalar closed on its line, or a run of
  // plain characters. Copied, or, when it names a secret and a colon follows,
  // copied with its value masked.
  void scanToken() {
    const size_t start = i_;
    std::string_view name;
    size_t end;
    if ((in_[i_] == '"' || in_[i_] == '\'') && quoteOpens() &&
        (end = quotedEnd(i_, lineEnd(i_))) != std::string_view::npos) {
      name = in_.substr(start + 1, end - start - 2);
    } else {
      end = i_ + 1;
      while (end < in_.size() && !isBlank(in_[end]) && in_[end] != '\n' && !isIndicator(in_[end])) {
        ++end;
      }
      name = in_.substr(start, end - start);
    }
    size_t colon = end;
    while (colon < in_.size() && isBlank(in_[colon])) ++colon;
    if (colon >= in_.size() || in_[colon] != ':' || !IsSecretKey(name)) {
      copyTo(end);
      return;
    }
    copyTo(colon + 1);
    maskValue(start - line_);
  }

  // Replaces the value that begins at i_ (after the colon of a key found at
  // column `key_column`) by the mask.
  void maskValue(size_t key_column) {
    while (i_ < in_.size() && isBlank(in_[i_])) out_.push_back(in_[i_++]);
    out_.append(kMask);
    const char c = i_ < in_.size() ? in_[i_] : '\n';
    if (c == '"' || c == '\'') {
      const size_t end = quotedEnd(i_, in_.size());
      i_ = end == std::string_view::npos ? in_.size() : end;
    } else if (c == '{' || c == '[') {
      i_ = flowEnd(i_);
    } else if (flow_ > 0) {
      while (i_ < in_.size() && in_[i_] != ',' && in_[i_] != '}' && in_[i_] != ']') ++i_;
    } else {
      i_ = lineEnd(i_);
    }
    if (flow_ > 0) return;
    // Block context: the lines indented deeper than the key are its value too.
    i_ = lineEnd(i_);
    while (i_ < in_.size()) {
      const size_t next = i_ + 1, end = lineEnd(next);
      const std::string_view line = in_.substr(next, end - next);
      const size_t indent = line.find_first_not_of(' ');
      const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
      if (!blank && indent <= key_column) break;
      i_ = end;
    }
  }

  std::string_view in_;
  size_t i_ = 0;
  size_t line_ = 0;  // where the current line starts
  int flow_ = 0;     // open '{' and '[' so far
  std::string out_;
};

std::string maskLines(std::string_view value) { return LineMasker(value).Run(); }

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (std::string_view s : {"password", "pwd", "pass", "key", "AccessKeySecret"}) {
    if (utils::EqualFold(key, s)) return true;
  }
  return false;
}

std::string MaskSecrets(std::string_view key, std::string_view value) {
  if (IsSecretKey(key)) return std::string(kMask);
  auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string(value);
  if (value[first] == '{' || value[first] == '[') {
    auto j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) {
      if (!withinDepth(j, 0)) return maskLines(value);
      if (!maskJson(j)) return std::string(value);
      try {
        return j.dump();
      } catch (const nlohmann::json::exception&) {
        return maskLines(value);
      }
    }
  }
  try {
    YAML::Node doc = YAML::Load(std::string(value));
    if (!doc.IsMap() && !doc.IsSequence()) return std::string(value);
    // A cycle or an alias fan-out is not walked (nor expanded): the text is
    // masked as it stands.
    if (agollo::CheckYamlTree(doc)) return maskLines(value);
    if (!maskYaml(doc)) return std::string(value);
    YAML::Emitter out;
    out << doc;
    if (out.good()) return out.c_str();
  } catch (const YAML::Exception&) {
    // Not a document: masked line by line below.
  }
  return maskLines(value);
}

}  // namespace crontab::configs
