#include "gsdkclient/url_form.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace crontab::gsdk {

namespace {

// libcurl escapes every byte but the unreserved ones and writes a blank as
// "%20"; a query component writes it as "+". curl never leaves a '+' or a
// "%20" of the input unescaped, so the replacement cannot touch anything else.
void AppendEscaped(std::string& out, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    throw std::runtime_error("vadi: form text too long to escape");
  }
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  if (!escaped) throw std::runtime_error("vadi: cannot escape form text");
  std::string_view e(escaped.get());
  for (size_t i = 0; i < e.size(); ++i) {
    if (e.compare(i, 3, "%20") == 0) {
      out.push_back('+');
      i += 2;
    } else {
      out.push_back(e[i]);
    }
  }
}

}  // namespace

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    AppendEscaped(out, key);
    out.push_back('=');
    AppendEscaped(out, value);
  }
  return out;
}

}  // namespace crontab::gsdk
