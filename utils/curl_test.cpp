/*
 * Checks query escaping against fixed strings, on whole strings and on partial views, then shows
 * that the handles and the list work with libcurl itself, without any transfer.
 */
#include "utils/curl.h"

#include <gtest/gtest.h>

#include <string>

namespace crontab::utils {
namespace {

TEST(QueryEscapeTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"my app", "my+app"},
      {"Asia/Shanghai", "Asia%2FShanghai"},
      {"a/b?c&d=e", "a%2Fb%3Fc%26d%3De"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"+%", "%2B%25"},
      {"%20", "%2520"},  // a literal %20 is not taken for a blank
      {"中", "%E4%B8%AD"},
      {"上海", "%E4%B8%8A%E6%B5%B7"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(QueryEscapeTest, OnlyTheViewsBytes) {
  const std::string text = "a b/c";
  EXPECT_EQ(QueryEscape(std::string_view(text).substr(0, 3)), "a+b");
  // An empty view still points at " b/c", and curl_easy_escape takes a length of 0 to mean strlen,
  // so a length passed on unchecked would give "+b%2Fc".
  EXPECT_EQ(QueryEscape(std::string_view(text).substr(1, 0)), "");
}

TEST(CurlHandlesTest, MadeAfterTheGlobalSetUp) {
  CurlEasy easy = NewCurlEasy();
  CurlMulti multi = NewCurlMulti();
  ASSERT_TRUE(easy);
  ASSERT_TRUE(multi);
  EXPECT_EQ(curl_multi_add_handle(multi.get(), easy.get()), CURLM_OK);
  // Detached before the scope ends, since multi, declared after easy, is destroyed before it.
  EXPECT_EQ(curl_multi_remove_handle(multi.get(), easy.get()), CURLM_OK);

  CurlSlist list;
  ASSERT_TRUE(CurlSlistAppend(list, "a"));
  ASSERT_TRUE(CurlSlistAppend(list, "b"));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "a");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "b");
  EXPECT_EQ(list->next->next, nullptr);
}

}  // namespace
}  // namespace crontab::utils
