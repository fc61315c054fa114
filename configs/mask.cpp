#include "configs/mask.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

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
      return maskJson(j) ? j.dump() : std::string(value);
    }
  }
  try {
    YAML::Node doc = YAML::Load(std::string(value));
    if (!doc.IsMap() && !doc.IsSequence()) return std::string(value);
    if (!maskYaml(doc)) return std::string(value);
    YAML::Emitter out;
    out << doc;
    return out.c_str();
  } catch (const YAML::Exception&) {
    // Not a document: nothing to look into. Still hide "key: value" lines
    // that name a secret, since a broken document may hold one.
  }
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('\n', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view line = value.substr(start, end - start);
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view k = line.substr(0, colon);
      while (!k.empty() &&
             (k.front() == ' ' || k.front() == '\t' || k.front() == '-' || k.front() == '"' ||
              k.front() == '\'' || k.front() == '{' || k.front() == ','))
        k.remove_prefix(1);
      while (!k.empty() && (k.back() == ' ' || k.back() == '"' || k.back() == '\''))
        k.remove_suffix(1);
      secret = IsSecretKey(k);
    }
    if (secret) {
      out.append(line.substr(0, colon + 1)).append(" ").append(kMask);
    } else {
      out.append(line);
    }
    if (end == value.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace crontab::configs
