#include "utils/text.h"

#include <gtest/gtest.h>

namespace crontab::utils {
namespace {

TEST(EqualFoldTest, OnlyAsciiLettersFold) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"AccessKeySecret", "accesskeysecret", true},
      {"", "", true},
      {"pass", "passw", false},
      // Bytes that differ only in bit 0x20 but are not letters stay apart.
      {"@[", "`{", false},
      // Non-ASCII letters are compared exactly: "É" and "é" differ.
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
      {"\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace crontab::utils
