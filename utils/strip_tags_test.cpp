/*
 * Runs StripTags over a table of HTML snippets and compares each result byte for byte with the
 * expected text. The rows cover plain text, elements whose bodies are dropped or kept, quoting,
 * and input that breaks off or is malformed.
 */
#include "utils/strip_tags.h"

#include <gtest/gtest.h>

namespace crontab::utils {
namespace {

// In "1 <2 <b>bold</b>" the scan passes "<2", since no letter follows, and stops after "<b";
// cutting at the last "<" keeps "1 <2 ". The error rows keep "ok" because it was appended before
// the bad attribute consumed the rest.
TEST(StripTagsTest, KeepsTheTextAndDropsTagsCommentsAndCode) {
  const struct {
    const char* name;
    // Converted to a string_view by length up to the first NUL, so a row cannot hold an embedded
    // one.
    const char* html;
    const char* want;
  } cases[] = {
      {"no tags", "a < b && c > d &amp; e\n", "a < b && c > d &amp; e\n"},
      {"empty", "", ""},
      {"bold then script", "<b>Hello</b> <script>if (a < b) x();</script>", "Hello "},
      {"upper-case script", "x<SCRIPT>alert(1)</ScRiPt>y", "xy"},
      {"style body", "<style>p > a { color: red }</style>text", "text"},
      {"title body stays", "<title>Monthly report</title>", "Monthly report"},
      {"upper-case title", "<TITLE>Monthly</TITLE>!", "Monthly!"},
      {"a textarea body ends at its last <", "<textarea>a <i>b</textarea>", "a "},
      {"quoted > in a value", "<a title=\"1 > 0\" href='x>y'>link</a>", "link"},
      {"unquoted value", "<a href=x>y</a>", "y"},
      {"unclosed quoted value", "before <a title=\"never closed>after", "before "},
      {"< before a digit or blank is text", "1 <2 and 3 < 4<", "1 <2 and 3 < 4<"},
      {"< before a digit next to a tag", "1 <2 <b>bold</b>", "1 <2 bold"},
      {"comment", "a<!-- <b>hidden</b> -->b", "ab"},
      {"unclosed comment", "a<!-- hidden", "a"},
      {"self-closing and end tags", "line<br/>next</p>", "linenext"},
      {"names with - and :", "<my-tag>x</my-tag><svg:g>y</svg:g>", "xy"},
      {"attribute name with a quote is an error", "ok<a b\"c=1>lost", "ok"},
      {"attribute without a name is an error", "ok<a =1>lost", "ok"},
      {"unfinished tag", "text<a href", "text"},
      {"white space passes through", "<p>\t a\r\n</p>", "\t a\r\n"},
      {"UTF-8 text", "<b>\xE4\xBD\xA0\xE5\xA5\xBD</b>", "\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the test, so later rows still run; the name tells which row failed.
    EXPECT_EQ(StripTags(c.html), c.want) << c.name;
  }
}

}  // namespace
}  // namespace crontab::utils
