#include "configs/mask.h"

#include <gtest/gtest.h>

namespace crontab::configs {
namespace {

bool contains(const std::string& s, const std::string& piece) {
  return s.find(piece) != std::string::npos;
}

TEST(MaskTest, SecretsAreHiddenAtAnyDepth) {
  const struct {
    const char* key;
    const char* value;
    std::vector<const char*> hidden;  // must not appear
    std::vector<const char*> shown;   // must appear
  } cases[] = {
      {"content",
       "mysql_log:\n  addr: db:3306\n  user: crontab\n  password: s3cret-1\nredis5:\n  pwd: "
       "s3cret-2\n"
       "mail:\n  pass: s3cret-3\nvadi:\n  key: s3cret-4\nalioss:\n  AccessKeySecret: s3cret-5\n",
       {"s3cret-1", "s3cret-2", "s3cret-3", "s3cret-4", "s3cret-5"},
       {"db:3306", "crontab", "******"}},
      {"content",
       R"({"mysql_ext":{"user":"u","Password":"s3cret-6"},"list":[{"pwd":"s3cret-7"}]})",
       {"s3cret-6", "s3cret-7"},
       {"\"user\":\"u\"", "******"}},
      {"content", "- name: a\n  key: s3cret-8\n", {"s3cret-8"}, {"name: a"}},
      {"password", "s3cret-9", {"s3cret-9"}, {"******"}},
      {"mail.pass", "plain", {}, {"plain"}},  // only the exact key names count
      // A broken document still has its secret lines hidden.
      {"content",
       "mysql_log:\n  password: s3cret-10\n bad: [unclosed\n",
       {"s3cret-10"},
       {"******"}},
  };
  for (const auto& c : cases) {
    std::string got = MaskSecrets(c.key, c.value);
    for (auto h : c.hidden) EXPECT_FALSE(contains(got, h)) << c.value << " -> " << got;
    for (auto s : c.shown) EXPECT_TRUE(contains(got, s)) << c.value << " -> " << got;
  }
}

TEST(MaskTest, ValuesWithoutSecretsAreUnchanged) {
  for (const char* v :
       {"1000", "", "fish_send_money: 1000\n# comment kept\n", "[1, 2]", "just text: here"}) {
    EXPECT_EQ(MaskSecrets("content", v), v);
  }
}

}  // namespace
}  // namespace crontab::configs
