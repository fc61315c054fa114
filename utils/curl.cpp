#include "utils/curl.h"

#include <climits>
#include <mutex>
#include <stdexcept>

namespace crontab::utils {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy NewCurlEasy() {
  CurlGlobalInit();
  return CurlEasy(curl_easy_init());
}

CurlMulti NewCurlMulti() {
  CurlGlobalInit();
  return CurlMulti(curl_multi_init());
}

bool CurlSlistAppend(CurlSlist& list, const std::string& line) {
  // libcurl returns the list's head: a new one only for an empty list.
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  if (!list) list.reset(head);
  return true;
}

std::string QueryEscape(std::string_view s) {
  // A length of 0 would make libcurl measure the text up to a NUL.
  if (s.empty()) return {};
  CurlGlobalInit();
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      s.size() > INT_MAX ? nullptr
                         : curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())),
      &curl_free);
  if (!escaped) {
    throw std::runtime_error("cannot escape a text of " + std::to_string(s.size()) + " bytes");
  }
  // libcurl writes a blank as "%20" and escapes every '%' of the input, so
  // each "%20" it wrote stands for a blank.
  std::string out;
  for (const char* p = escaped.get(); *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace crontab::utils
