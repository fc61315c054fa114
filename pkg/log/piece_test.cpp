/*
 * Builds whole messages through MakePiece and AppendMessage and compares the strings, covering the
 * blank rule and the default text forms.
 */
#include "pkg/log/piece.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crontab::log {
namespace {

template <typename... Ts>
std::string Message(const Ts&... values) {
  // Pieces may point into values, which live until the caller's full expression ends; out owns its
  // characters, so the result can be kept longer.
  const Piece pieces[] = {detail::MakePiece(values)...};
  std::string out;
  AppendMessage(pieces, sizeof...(Ts), out);
  return out;
}

struct Named {
  std::string String() const { return "named"; }
};
enum class Color { kRed = 7 };

TEST(MessageTest, BlankOnlyBetweenTwoNonTexts) {
  const crontab::Error err("connection refused");
  EXPECT_EQ(Message("fish err:", err), "fish err:connection refused");
  EXPECT_EQ(Message(3, 4), "3 4");
  EXPECT_EQ(Message("a", "b"), "ab");
  EXPECT_EQ(Message("n=", 3, 4, "!", 5), "n=3 4!5");
  EXPECT_EQ(Message(1, "x", 2), "1x2");
  EXPECT_EQ(Message(err, err), "connection refused connection refused");
  // Named prints a string yet counts as a non-text, while the char is a text and so suppresses the
  // blank on both sides.
  EXPECT_EQ(Message(Named{}, 'c', Named{}), "namedcnamed");
  EXPECT_EQ(Message(std::string("s"), std::string_view("v"), 1.5, true), "sv1.5 true");
}

TEST(MessageTest, DefaultTextForms) {
  // A typed pointer reaches the null check for const char*; a bare nullptr goes through a branch
  // of its own.
  const char* null_text = nullptr;
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> texts{"a", "b"};
  std::map<std::string, int> map{{"k", 1}, {"l", 2}};
  // The address of x differs between runs, so its case compares only the 0x prefix.
  int x = 0;
  const struct {
    std::string got, want;
  } cases[] = {
      {Message(crontab::Error()), "<nil>"},
      {Message(null_text), "<nil>"},
      {Message(nullptr), "<nil>"},
      {Message(false), "false"},
      {Message(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Message(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Message(static_cast<std::int8_t>(-3)), "-3"},
      {Message(Color::kRed), "7"},
      {Message(Named{}), "named"},
      {Message(ints), "[1 2 3]"},
      {Message(texts), "[a b]"},
      {Message(map), "map[k:1 l:2]"},
      {Message(std::vector<int>{}), "[]"},
      {Message("中文"), "中文"},
      {Message(&x).substr(0, 2), "0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace crontab::log
