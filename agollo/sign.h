// Access-key signing of configuration requests.
//
// A configuration service that protects an application with an access key
// requires every request to carry two headers:
//
//   Timestamp: <milliseconds since the epoch>
//   Authorization: Apollo <appId>:<signature>
//
// where signature = base64(HMAC-SHA1(secret, timestamp + "\n" + the
// request's path with its query string)), the path and query exactly as
// sent. The secret and the signature are secrets: they are never logged,
// printed or put into an error text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crontab::agollo {

// base64(HMAC-SHA1(secret, timestamp + "\n" + path_with_query))
std::string Signature(std::string_view secret, std::string_view timestamp,
                      std::string_view path_with_query);

// What follows the host in `url`, fragment excluded: "/configs/a?ip=1" of
// "https://host:8080/configs/a?ip=1#x"; "/" when nothing does.
std::string PathWithQuery(std::string_view url);

// The two header lines ("Timestamp: ...", "Authorization: Apollo ...") that
// sign a request of `url` made at `now_ms`.
std::vector<std::string> SignatureHeaders(std::string_view app_id, std::string_view secret,
                                          std::string_view url, int64_t now_ms);

}  // namespace crontab::agollo
