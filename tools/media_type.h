// Media types by file-name extension, from a mime.types table (the host's
// /etc/mime.types: lines "type ext ext ...", '#' starts a comment).
//
// A MediaTypes value is immutable once parsed and safe to share between
// threads. SystemMediaTypes() reads the host's table once, on first use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace crontab::tools {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

class MediaTypes {
 public:
  // Parses a table; malformed lines are skipped. For an extension listed
  // twice the first entry counts.
  static MediaTypes Parse(std::string_view table);

  // The media type for the extension of `file_name` (after its last '.',
  // compared without case), or kDefaultMediaType when there is none or the
  // table does not know it.
  std::string ForFileName(std::string_view file_name) const;

 private:
  std::unordered_map<std::string, std::string> by_ext_;  // lower-case extension -> type
};

// The host's table from /etc/mime.types; empty when that file cannot be read.
const MediaTypes& SystemMediaTypes();

}  // namespace crontab::tools
