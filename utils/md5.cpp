/*
 * Hashes text through OpenSSL's EVP interface and writes the digest out as lower-case hex.
 */
#include "utils/md5.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace crontab::utils {

std::string Md5Sum(std::string_view text) {
  // Owned by a unique_ptr so that the throw below frees the context as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    // Only an allocation failure or a crypto library without MD5 gets here.
    throw std::runtime_error("md5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: the byte 0xd4 gives 'd', then '4'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace crontab::utils
