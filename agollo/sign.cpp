/*
 * Builds the two headers that sign a request. SignatureHeaders cuts the URL down with
 * PathWithQuery, signs it with Signature, and sends the same timestamp string that was signed,
 * since the two must agree.
 */
#include "agollo/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace crontab::agollo {

std::string Signature(std::string_view secret, std::string_view timestamp,
                      std::string_view path_with_query) {
  std::string data;
  data.reserve(timestamp.size() + 1 + path_with_query.size());
  data.append(timestamp).append("\n").append(path_with_query);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &digest_len) == nullptr) {
    return {};
  }
  // Base64 turns each started group of 3 bytes into 4 characters: a 20-byte SHA-1 digest gives 4 *
  // (22 / 3) = 28. The final NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((digest_len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                static_cast<int>(digest_len));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string PathWithQuery(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find_first_of("/?#", host);
  if (path == std::string_view::npos || url[path] == '#') return "/";
  std::string out(url.substr(path, url.find('#', path) - path));
  if (out.front() == '?') out.insert(0, "/");
  return out;
}

std::vector<std::string> SignatureHeaders(std::string_view app_id, std::string_view secret,
                                          std::string_view url, int64_t now_ms) {
  const std::string timestamp = std::to_string(now_ms);
  std::string authorization = "Authorization: Apollo ";
  authorization.append(app_id).append(":").append(Signature(secret, timestamp, PathWithQuery(url)));
  return {"Timestamp: " + timestamp, std::move(authorization)};
}

}  // namespace crontab::agollo
