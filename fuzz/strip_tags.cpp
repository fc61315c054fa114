// Fuzz target for the tag stripper: any bytes are stripped without a crash,
// the result is made of the input's bytes in their order (a subsequence), and
// input without a "<" comes back unchanged.
#include "utils/strip_tags.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = crontab::utils::StripTags(html);
  std::size_t at = 0;
  for (const char c : text) {
    at = html.find(c, at);
    if (at == std::string_view::npos) std::abort();
    ++at;
  }
  if (html.find('<') == std::string_view::npos && text != html) std::abort();
  return 0;
}
