/*
 * Builds the form text in one pass over the sorted map.
 */
#include "gsdkclient/url_form.h"

#include "utils/curl.h"

namespace crontab::gsdk {

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Even an empty pair appends "=", so the output is empty just for the first.
    if (!out.empty()) out.push_back('&');
    out += utils::QueryEscape(key) + "=" + utils::QueryEscape(value);
  }
  return out;
}

}  // namespace crontab::gsdk
