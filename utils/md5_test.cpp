/*
 * Compares Md5Sum with known digests, first for plain ASCII texts, then for bytes that C string or
 * signed char handling could spoil.
 */
#include "utils/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace crontab::utils {
namespace {

TEST(Md5SumTest, Rfc1321TestSuite) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Md5Sum(c.in), c.want);
  }
}

TEST(Md5SumTest, DigestsEveryByte) {
  // The length 3 keeps the zero byte and the b after it; built from the bare literal, the string
  // would end after the a.
  EXPECT_EQ(Md5Sum(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  // UTF-8 text whose bytes are all 0x80 or above.
  EXPECT_EQ(Md5Sum("\xc3\xa9\xe6\xb1\x89\xe5\xad\x97"), "6fc8dc20f3e7b6ca5d4a7be07e0f4aad");
}

}  // namespace
}  // namespace crontab::utils
