/*
 * Compares EncodeForm with exact texts, row by row.
 */
#include "gsdkclient/url_form.h"

#include <gtest/gtest.h>

namespace crontab::gsdk {
namespace {

// In the ordering row, B (0x42) precedes _ (0x5F) and a (0x61). The row with a zero byte gives the
// length 3 explicitly, since the literal would otherwise end at that byte.
TEST(EncodeFormTest, Cases) {
  const struct {
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "x y"}}, "a=x+y&b=2"},
      {{{"a", "1"}, {"B", "2"}, {"_", "3"}}, "B=2&_=3&a=1"},  // ascending byte order
      {{{"k", "a&b=c+d%e/f?"}}, "k=a%26b%3Dc%2Bd%25e%2Ff%3F"},
      {{{"k", "-._~AZaz09"}}, "k=-._~AZaz09"},
      {{{"名", "中 文"}}, "%E5%90%8D=%E4%B8%AD+%E6%96%87"},
      {{{"k", "%20"}}, "k=%2520"},  // a literal %20 is not taken for a blank
      {{{"", ""}, {"a", ""}}, "=&a="},
      {{{"k", std::string("a\0b", 3)}}, "k=a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeForm(c.values), c.want);
  }
}

}  // namespace
}  // namespace crontab::gsdk
