/*
 * Checks the text encoders against tables of inputs and hand-written results. Long headers are
 * checked differently: the test unfolds and decodes the words itself and compares the outcome with
 * the original text, so it does not depend on where the breaks fall. The date test changes TZ for
 * the whole process and puts it back at its end.
 */
#include "tools/mail_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace crontab::tools {
namespace {

// Commas and parentheses alone do not cause encoding. Once a value is encoded, though, ':' is
// escaped as well and a blank turns into '_'.
TEST(EncodeHeaderTextTest, EncodesOnlyWhatNeedsIt) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Hello, world (daily)", "Hello, world (daily)"},
      {"", ""},
      {"\xC3\xA9t\xC3\xA9", "=?UTF-8?Q?=C3=A9t=C3=A9?="},
      // A line break cannot start a header of its own.
      {"a b\r\nBcc: x", "=?UTF-8?Q?a_b=0D=0ABcc=3A_x?="},
      // Text that would read as an encoded word is encoded itself.
      {"=?x?=", "=?UTF-8?Q?=3D=3Fx=3F=3D?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderText(c.in), c.want) << c.in;
}

// Splits an encoded value into its words and checks the limits of RFC 2047.
TEST(EncodeHeaderTextTest, LongTextFoldsIntoWholeCharacterWords) {
  std::string subject;
  // One copy encodes to 70 characters (six digits, seven characters of nine, one '_'). That is
  // more than a word holds, so the breaks fall at differing places in the text.
  for (int i = 0; i < 30; ++i) subject += "202312月捕鱼排行统计 ";
  std::string encoded = EncodeHeaderText(subject);
  std::string decoded;
  size_t start = 0;
  int words = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n ", start);
    std::string word = encoded.substr(start, end == std::string::npos ? end : end - start);
    // Skips the three characters of the fold: CR, LF and the blank.
    start = end == std::string::npos ? encoded.size() : end + 3;
    ++words;
    ASSERT_LE(word.size(), 75u) << word;
    ASSERT_EQ(word.rfind("=?UTF-8?Q?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
    std::string bytes;
    // Starts behind the ten characters of "=?UTF-8?Q?" and stops in front of the closing "?=".
    for (size_t i = 10; i + 2 < word.size(); ++i) {
      if (word[i] == '=') {
        bytes += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
        // Together with the loop's own step this passes the '=' and both hex digits.
        i += 2;
      } else {
        bytes += word[i] == '_' ? ' ' : word[i];
      }
    }
    // Each word ends on a character boundary: its last byte is not the lead
    // or a middle byte of an unfinished UTF-8 sequence.
    size_t k = bytes.size();
    // Continuation bytes are counted from the end back to the lead byte, which says how many it
    // needs: 0xE6 needs 2. If the word ends in ASCII, no lead byte is found and there is nothing
    // to check.
    size_t cont = 0;
    while (k > 0 && (static_cast<unsigned char>(bytes[k - 1]) & 0xC0) == 0x80) --k, ++cont;
    if (k > 0 && static_cast<unsigned char>(bytes[k - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(bytes[k - 1]);
      size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
      EXPECT_EQ(cont, need) << "split character in " << word;
    }
    decoded += bytes;
  }
  // Makes sure that folding took place at all; with one word the boundary checks would prove
  // little.
  EXPECT_GT(words, 1);
  EXPECT_EQ(decoded, subject);
}

TEST(QuotedPrintableTest, Cases) {
  // 74 characters leave room for one more before the soft break, but not for the three of "=3D".
  // The break therefore has to come before the escape.
  const std::string x74(74, 'x');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"<p>plain</p>", "<p>plain</p>"},
      {"a=b", "a=3Db"},
      {"\xC3\xA9", "=C3=A9"},
      {"trailing \r\nnext", "trailing=20\r\nnext"},
      {"tab\t", "tab=09"},
      {"lone\nLF\r", "lone=0ALF=0D"},
      {".dot\r\n.", ".dot\r\n."},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape is never cut by a soft break.
      {x74 + "=", x74 + "=\r\n=3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;
}

TEST(AppendBase64LinesTest, WholeLinesOf76Characters) {
  // "aaa" encodes to "YWFh", so 19 groups stand for 57 input bytes and fill a line of 76
  // characters.
  const std::string yw19 = [] {
    std::string s;
    for (int i = 0; i < 19; ++i) s += "YWFh";
    return s;
  }();
  // The sizes lie around the line limit: 57 bytes must not leave an empty second line, 58 spill
  // one byte into a line of its own, and 114 fill two lines.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {std::string(57, 'a'), yw19 + "\r\n"},
      {std::string(58, 'a'), yw19 + "\r\nYQ==\r\n"},
      {std::string(114, 'a'), yw19 + "\r\n" + yw19 + "\r\n"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, as the function appends.
    std::string out = "head:";
    AppendBase64Lines(out, c.in);
    EXPECT_EQ(out, "head:" + c.want) << c.in.size() << " bytes";
  }
}

TEST(FormatMailDateTest, LocalZoneWithOffset) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  // The same instant in four zones. New York has a negative offset and is still on the previous
  // day; Kolkata has a half hour, which tests the minutes of the offset.
  const struct {
    const char* tz;
    std::string want;
  } cases[] = {
      {"Asia/Shanghai", "Thu, 25 Jan 2024 08:00:00 +0800"},
      {"UTC", "Thu, 25 Jan 2024 00:00:00 +0000"},
      {"America/New_York", "Wed, 24 Jan 2024 19:00:00 -0500"},
      {"Asia/Kolkata", "Thu, 25 Jan 2024 05:30:00 +0530"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Needed after each setenv, because localtime_r need not look at TZ again by itself.
    tzset();
    EXPECT_EQ(FormatMailDate(1706140800), c.want) << c.tz;
  }
  // Restores an unset TZ as unset, since an empty value would select UTC.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A trailing slash does not make the name empty: "dir/sub/" gives "sub". The bare "/" is kept as
// it is.
TEST(AttachmentNameTest, LastPathElement) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"reports/20240125-fishranking.csv", "20240125-fishranking.csv"},
      {"20240125-fishranking.csv", "20240125-fishranking.csv"},
      {"/abs/dir/x.csv", "x.csv"},
      {"dir/sub/", "sub"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentName(c.in), c.want) << c.in;
}

TEST(QuoteStringTest, EscapesQuoteAndBackslash) {
  EXPECT_EQ(QuoteString("a.csv"), "\"a.csv\"");
  EXPECT_EQ(QuoteString("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(CheckLineTest, RejectsLineBreaksAndNul) {
  EXPECT_TRUE(CheckLine("to", "ops@example.com").ok());
  // The last value is built with its length, because the constructor without one would stop at the
  // NUL and yield a harmless "a".
  const std::string bads[] = {"a\r\nRCPT TO:<x>", "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const auto& bad : bads) {
    Error err = CheckLine("recipient", bad);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.text(), "recipient holds a line break or NUL");
  }
}

}  // namespace
}  // namespace crontab::tools
