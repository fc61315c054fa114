/*
 * Parses a mime.types table into a map from lower-case extension to media type and looks file
 * names up in it. Parse and ForFileName both pass extensions through Lower, which is what makes
 * the match ignore case.
 */
#include "tools/media_type.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace crontab::tools {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

MediaTypes MediaTypes::Parse(std::string_view table) {
  MediaTypes types;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      // Only blanks were left on the line.
      if (start == i) break;
      std::string_view field = line.substr(start, i - start);
      if (type.empty()) {
        if (field.find('/') == std::string_view::npos) break;  // not a media type
        type = Lower(field);
      } else {
        // emplace leaves an existing key alone, so the first entry for an extension wins.
        types.by_ext_.emplace(Lower(field), type);
      }
    }
  }
  return types;
}

std::string MediaTypes::ForFileName(std::string_view file_name) const {
  size_t dot = file_name.rfind('.');
  // Covers "noext" and "trailing."; for "a.b.xlb" the last dot gives "xlb".
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) {
    return std::string(kDefaultMediaType);
  }
  auto it = by_ext_.find(Lower(file_name.substr(dot + 1)));
  return it == by_ext_.end() ? std::string(kDefaultMediaType) : it->second;
}

const MediaTypes& SystemMediaTypes() {
  static const MediaTypes types = [] {
    // If the file cannot be opened, nothing is copied and the table parses as empty.
    std::ifstream in("/etc/mime.types", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return MediaTypes::Parse(text.str());
  }();
  return types;
}

}  // namespace crontab::tools
