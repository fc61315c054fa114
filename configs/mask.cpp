#include "configs/mask.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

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
      } else if (it->first.IsMap() || it->first.IsSequence()) {
        // An explicit key that is itself a collection: no record field is
        // named by it, so what it owns is hidden, and its own secrets too.
        YAML::Node key = it->first;
        maskYaml(key);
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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Masks a text that is not a document we can walk (it does not parse, or
// it is refused by the document budget), as it stands: wherever a key that
// is a secret name is followed by a colon, its value is replaced by the mask.
// The value is everything the key may own: a quoted scalar to its closing
// quote, a flow collection to its closing bracket (both across lines), a
// plain scalar in a flow collection to the next ',', '}' or ']', and in
// block context the rest of the line and every following line indented
// deeper than the key (block scalars, continued plain scalars, nested
// entries). An explicit key (`? password`) owns the value after the `:`
// that answers it. In a comment, whatever follows a secret name and a ':' or
// '=' is hidden. A document marker (`---`) starts afresh. Where the text is
// ambiguous, more is hidden rather than less; where a key could spell a
// secret name in a way this does not read (escapes in a quoted key), Run
// gives up.
class LineMasker {
 public:
  explicit LineMasker(std::string_view in) : in_(in) {}

  // The masked text, or nothing when the text cannot be masked with
  // confidence.
  std::optional<std::string> Run() {
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '\n') {
        out_.push_back(c);
        line_ = ++i_;
        startLine();
        continue;
      }
      if (c == '#' && (i_ == line_ || isBlank(in_[i_ - 1]))) {
        maskComment(lineEnd(i_));
        continue;
      }
      if (c == ':' && explicit_ && (flow_ > 0 || onlyBlanksBefore(i_))) {
        // The value of an explicit secret key.
        explicit_ = false;
        out_.push_back(c);
        ++i_;
        maskValue(explicit_column_);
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
    if (!confident_) return std::nullopt;
    return std::move(out_);
  }

 private:
  static bool isIndicator(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
  }

  size_t lineEnd(size_t from) const {
    const size_t nl = in_.find('\n', from);
    return nl == std::string_view::npos ? in_.size() : nl;
  }

  bool onlyBlanksBefore(size_t at) const {
    for (size_t p = line_; p < at; ++p) {
      if (!isBlank(in_[p])) return false;
    }
    return true;
  }

  // At the start of a line: a document marker resets the context; a line
  // indented no deeper than a pending explicit key, other than its ':',
  // ends that key without a value.
  void startLine() {
    const std::string_view line = in_.substr(line_, lineEnd(line_) - line_);
    if ((line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || isBlank(line[3]))) {
      flow_ = 0;
      explicit_ = false;
      return;
    }
    if (!explicit_ || flow_ > 0) return;
    const size_t indent = line.find_first_not_of(" \t\r");
    if (indent == std::string_view::npos || line[indent] == '#') return;
    if (indent <= explicit_column_ && line[indent] != ':') explicit_ = false;
  }

  void copyTo(size_t end) {
    out_.append(in_.substr(i_, end - i_));
    i_ = end;
  }

  // The comment from i_ to `end`: after a secret name followed by ':' or
  // '=', the rest of it is hidden.
  void maskComment(size_t end) {
    for (size_t p = i_; p < end; ++p) {
      if (!isWordChar(in_[p]) || (p > i_ && isWordChar(in_[p - 1]))) continue;
      size_t q = p;
      while (q < end && isWordChar(in_[q])) ++q;
      const bool secret = IsSecretKey(in_.substr(p, q - p));
      if (secret && q < end && (in_[q] == '"' || in_[q] == '\'')) ++q;
      while (q < end && isBlank(in_[q])) ++q;
      if (!secret || q >= end || (in_[q] != ':' && in_[q] != '=')) {
        p = q > p ? q - 1 : p;
        continue;
      }
      ++q;
      while (q < end && isBlank(in_[q])) ++q;
      copyTo(q);
      out_.append(kMask);
      i_ = end;
      return;
    }
    copyTo(end);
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

  // Whether the token at `start` follows an explicit key's '?' indicator.
  bool afterQuestionMark(size_t start) const {
    size_t p = start;
    while (p > line_ && isBlank(in_[p - 1])) --p;
    if (p == line_ || in_[p - 1] != '?') return false;
    const size_t q = p - 1;
    return q == line_ || isBlank(in_[q - 1]) || in_[q - 1] == '{' || in_[q - 1] == '[' ||
           in_[q - 1] == ',';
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
    bool escaped = false;
    if ((in_[i_] == '"' || in_[i_] == '\'') && quoteOpens() &&
        (end = quotedEnd(i_, lineEnd(i_))) != std::string_view::npos) {
      name = in_.substr(start + 1, end - start - 2);
      escaped = in_[i_] == '"' && name.find('\\') != std::string_view::npos;
    } else {
      end = i_ + 1;
      while (end < in_.size() && !isBlank(in_[end]) && in_[end] != '\n' && !isIndicator(in_[end])) {
        ++end;
      }
      name = in_.substr(start, end - start);
    }
    size_t colon = end;
    while (colon < in_.size() && isBlank(in_[colon])) ++colon;
    const bool keyed = colon < in_.size() && in_[colon] == ':';
    // An escape could spell a secret name this does not read.
    if (escaped && (keyed || afterQuestionMark(start))) confident_ = false;
    if (!IsSecretKey(name)) {
      copyTo(end);
      return;
    }
    if (!keyed) {
      if (afterQuestionMark(start)) {
        explicit_ = true;
        explicit_column_ = in_.rfind('?', start) - line_;
      }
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
  size_t line_ = 0;             // where the current line starts
  int flow_ = 0;                // open '{' and '[' so far
  bool explicit_ = false;       // an explicit secret key waits for its ':'
  size_t explicit_column_ = 0;  // the column of its '?'
  bool confident_ = true;
  std::string out_;
};

std::optional<std::string> maskLines(std::string_view value) { return LineMasker(value).Run(); }

// True when every secret name in `text` that is followed by ':' or '='
// (across blanks and line breaks, past a closing quote) has the mask (or an
// alias of a printed document) as its value: in keys, in comments and inside
// values alike. What a masker printed is shown only when this holds.
bool allSecretsMasked(std::string_view text) {
  for (size_t p = 0; p < text.size(); ++p) {
    if (!isWordChar(text[p]) || (p > 0 && isWordChar(text[p - 1]))) continue;
    size_t q = p;
    while (q < text.size() && isWordChar(text[q])) ++q;
    const size_t word_end = q;
    if (IsSecretKey(text.substr(p, q - p))) {
      if (q < text.size() && (text[q] == '"' || text[q] == '\'')) ++q;
      while (q < text.size() && (isBlank(text[q]) || text[q] == '\n')) ++q;
      if (q < text.size() && (text[q] == ':' || text[q] == '=')) {
        ++q;
        while (q < text.size() && isBlank(text[q])) ++q;
        // An alias in a printed document names a node that was masked
        // where it stands.
        const bool alias = q + 1 < text.size() && text[q] == '*' && text[q + 1] != '*';
        if (q < text.size() && (text[q] == '"' || text[q] == '\'')) ++q;
        if (!alias && text.substr(q, kMask.size()) != kMask) return false;
      }
    }
    p = word_end - 1;
  }
  return true;
}

// What is printed of a text that cannot be masked with confidence.
std::string unreadable(std::string_view value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string out = "<unreadable text: " + std::to_string(value.size()) + " bytes";
  if (EVP_Digest(value.data(), value.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += ", sha256 ";
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0x0f]);
    }
  }
  return out + ">";
}

// Whether `line` is a document marker: "---" or "..." at its start, alone
// or followed by a blank. No scalar may hold one, so the text can be cut
// there.
bool isDocumentMarker(std::string_view line, std::string_view marker) {
  return line.starts_with(marker) && (line.size() == 3 || isBlank(line[3]));
}

// The documents of a YAML text, each with its markers: cut before every
// "---" line and after every "..." line; a piece holding only directives,
// comments and blank lines goes with the document after it. (The library's
// own reader of several documents can loop without end on broken input; a
// single document's reader does not.)
std::vector<std::string> splitDocuments(std::string_view text) {
  std::vector<std::string> docs(1);
  bool content = false;  // the piece at hand holds more than directives and comments
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    if (isDocumentMarker(line, "---") && content) {
      docs.emplace_back();
      content = false;
    }
    docs.back().append(line);
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && line[first] != '#' && line[first] != '%') {
      content = true;
    }
    if (isDocumentMarker(line, "...") && content) {
      docs.emplace_back();
      content = false;
    }
    at = end;
  }
  if (docs.size() > 1 && !content) {  // a tail of comments: the last document's
    const std::string tail = std::move(docs.back());
    docs.pop_back();
    docs.back() += tail;
  }
  return docs;
}

// Every document of a YAML text, walked and masked; nothing when the text
// is not YAML (or a document is refused) and the line masker cannot read it.
std::optional<std::string> maskYamlText(std::string_view value) {
  std::vector<YAML::Node> docs;
  try {
    for (const std::string& doc : splitDocuments(value)) docs.push_back(YAML::Load(doc));
  } catch (const YAML::Exception&) {
    return maskLines(value);  // not YAML
  }
  bool masked = false;
  for (auto& doc : docs) {
    // A cycle or an alias fan-out is not walked (nor expanded): the text is
    // masked as it stands.
    if (agollo::CheckYamlTree(doc)) return maskLines(value);
    masked |= maskYaml(doc);
  }
  // Without a secret entry the text is printed as published, its comments
  // and block scalars masked where they name a secret.
  if (!masked) return maskLines(value);
  std::string out;
  for (size_t n = 0; n < docs.size(); ++n) {
    YAML::Emitter emitter;
    emitter << docs[n];
    if (!emitter.good()) return std::nullopt;
    if (n > 0) out += "\n---\n";
    out += emitter.c_str();
  }
  return out;
}

std::optional<std::string> maskText(std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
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
  return maskYamlText(value);
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (std::string_view s : {"password", "pwd", "pass", "key", "AccessKeySecret"}) {
    if (utils::EqualFold(key, s)) return true;
  }
  return false;
}

std::string MaskSecrets(std::string_view key, std::string_view value) {
  if (IsSecretKey(key)) return std::string(kMask);
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string(value);
  std::optional<std::string> masked = maskText(value);
  if (!masked || !allSecretsMasked(*masked)) return unreadable(value);
  return std::move(*masked);
}

}  // namespace crontab::configs
