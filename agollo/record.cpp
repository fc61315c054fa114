/*
 * Holds the untemplated half of the decoder. The templates in the header look up each field with
 * FindKey, name it with JoinPath and report a wrong kind through Mismatch. ToError then folds the
 * collected lines into one Error, empty when nothing was collected.
 */
#include "agollo/record.h"

#include "utils/text.h"

namespace crontab::agollo {

std::string_view Value::KindName() const {
  // Indexed by the active alternative of v_, so the order here must follow the order of those
  // alternatives.
  static constexpr std::string_view names[] = {"null",   "bool", "int", "float",
                                               "string", "list", "map"};
  return names[v_.index()];
}

void DecodeErrors::Mismatch(const std::string& path, std::string_view want, const Value& got) {
  std::string text = "'" + path + "' expected type '";
  text.append(want).append("', got unconvertible type '").append(got.KindName()).append("'");
  errors_.push_back(std::move(text));
}

Error DecodeErrors::ToError() const {
  if (errors_.empty()) return Error();
  std::string text = std::to_string(errors_.size()) + " error(s) decoding:\n";
  for (const auto& e : errors_) text.append("\n* ").append(e);
  return Error(std::move(text));
}

std::string JoinPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path = parent;
  path.append(".").append(key);
  return path;
}

const Value* FindKey(const Value::Map& map, std::string_view key) {
  for (const auto& m : map) {
    if (m.key == key) return &m.value;
  }
  // Runs only after no member matched exactly, so for key "name" a later "name" still beats an
  // earlier "NAME".
  for (const auto& m : map) {
    if (utils::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

}  // namespace crontab::agollo
