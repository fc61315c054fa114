#include "pkg/log/line.h"

#include <stdlib.h>

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace crontab::log {
namespace {

using std::chrono::system_clock;

std::string Escaped(std::string_view s) {
  std::string out;
  AppendJSONString(s, out);
  return out;
}

TEST(JSONStringTest, EscapesOnlyWhatJSONNeeds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\nfeed", "line\\nfeed"},
      {"\r\t\b\f", "\\r\\t\\b\\f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"中文 fish 捕鱼", "中文 fish 捕鱼"},
      {"\xF0\x9F\x90\x9F", "\xF0\x9F\x90\x9F"},                 // four-byte sequence
      {"bad\xff", "bad\\ufffd"},                                 // stray byte
      {"cut\xE4\xB8", "cut\\ufffd\\ufffd"},                      // truncated sequence
      {"\xC0\xAF", "\\ufffd\\ufffd"},                            // overlong slash
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},                 // surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},      // past U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = Escaped(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Whatever went in, the result is a valid JSON string.
    EXPECT_TRUE(nlohmann::json::accept("\"" + got + "\"")) << got;
  }
}

TEST(JSONStringTest, ValidTextRoundTripsThroughAJSONParser) {
  const std::string in = "quote\" back\\ nl\n tab\t ctl\x02 中文";
  EXPECT_EQ(nlohmann::json::parse("\"" + Escaped(in) + "\"").get<std::string>(), in);
}

TEST(TrimmedPathTest, KeepsLastDirectoryAndFile) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"/work/main/api/fish.cpp", "api/fish.cpp"},
      {"api/fish.cpp", "api/fish.cpp"},
      {"fish.cpp", "fish.cpp"},
      {"/fish.cpp", "/fish.cpp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedPath(c.in), c.want) << c.in;
}

// Each case uses a second of its own: the zone is looked up once per second
// (per thread), so a zone changed within one second shows from the next one.
// Runs the tests below in a fixed zone and puts the process's zone back after.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

system_clock::time_point At(std::int64_t ns) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST_F(ZoneTest, TimeEncoderUsesLocalZoneAndCutsTheFraction) {
  // 2024-01-25 00:00:00 UTC.
  constexpr std::int64_t kBase = 1706140800LL * 1'000'000'000;
  const struct {
    const char* tz;
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {"UTC", kBase + 42'000'000, "2024-01-25 00:00:00.0420"},
      {"Asia/Shanghai", kBase + 8 * 3600LL * 1'000'000'000 + 42'000'000,
       "2024-01-25 16:00:00.0420"},
      {"UTC", kBase + 999'999'999, "2024-01-25 00:00:00.9999"},  // cut, not rounded up
      {"UTC", kBase + 99'999, "2024-01-25 00:00:00.0000"},
      {"UTC", -1, "1969-12-31 23:59:59.9999"},
      {"America/New_York", kBase, "2024-01-24 19:00:00.0000"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    std::string out = "x";
    TimeEncoder(At(c.ns), out);
    EXPECT_EQ(out, std::string("x") + c.want) << c.tz << " " << c.ns;
  }
}

TEST_F(ZoneTest, LineHasMembersInOrder) {
  SetZone("Asia/Shanghai");
  const auto t = At(1706140805LL * 1'000'000'000 + 123'456'789);
  std::string out;
  EncodeLine(Level::kWarn, t, SourceLoc{"/src/api/fish.cpp", 42}, "a \"b\"\nc", out);
  EXPECT_EQ(out,
            "{\"lv\":\"warn\",\"ts\":\"2024-01-25 08:00:05.1234\",\"caller\":\"api/fish.cpp:42\","
            "\"msg\":\"a \\\"b\\\"\\nc\"}\n");
}

}  // namespace
}  // namespace crontab::log
