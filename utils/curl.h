// libcurl for the whole process: its one-time global set-up, owning handles
// that clean up after themselves, and URL query escaping.
//
// Every handle made through NewCurlEasy or NewCurlMulti has had the global
// set-up first, so no caller needs to think of it. Handles are not
// thread-safe (one thread at a time, as libcurl requires); the functions
// here may be called from any thread.
//
// Example:
//   utils::CurlEasy h = utils::NewCurlEasy();
//   if (!h) return Error("cannot make a handle");
//   curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
//   std::string q = "appId=" + utils::QueryEscape(app_id);
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace crontab::utils {

// curl_global_init, once per process; later calls do nothing.
void CurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// New handles, after the global set-up; empty when libcurl cannot make one.
CurlEasy NewCurlEasy();
CurlMulti NewCurlMulti();

// Appends a copy of `line` to `list`; false when libcurl cannot, and then
// the list stays as it was.
bool CurlSlistAppend(CurlSlist& list, const std::string& line);

// `s` as a URL query component, escaped by libcurl: letters, digits and
// "-", ".", "_", "~" stay, a blank becomes "+", every other byte "%XX"
// (upper-case hex).
//
// Example: QueryEscape("Asia/Shanghai x") == "Asia%2FShanghai+x"
//
// Throws std::runtime_error when libcurl refuses the text (longer than it
// escapes, some 8 MB, or out of memory).
std::string QueryEscape(std::string_view s);

}  // namespace crontab::utils
