#include "pkg/log/sampler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crontab::log {
namespace {

using std::chrono::milliseconds;
using TimePoint = Sampler::TimePoint;

const TimePoint kStart = TimePoint(std::chrono::hours(24 * 365 * 50));

// Indexes (1-based) of the calls among n that are let through.
std::vector<int> Passed(Sampler& s, int n, Level level, std::string_view msg, TimePoint at) {
  std::vector<int> passed;
  for (int i = 1; i <= n; ++i) {
    if (s.Check(level, msg, at)) passed.push_back(i);
  }
  return passed;
}

TEST(SamplerTest, FirstHundredThenEveryHundredth) {
  Sampler s(std::chrono::seconds(1), 100, 100);
  const auto passed = Passed(s, 250, Level::kInfo, "same", kStart);
  ASSERT_EQ(passed.size(), 101u);
  EXPECT_EQ(passed[99], 100);
  EXPECT_EQ(passed[100], 200);
  // The count goes on within the window: 300th passes, 301st does not.
  EXPECT_EQ(Passed(s, 51, Level::kInfo, "same", kStart + milliseconds(999)),
            std::vector<int>({50}));
}

TEST(SamplerTest, CountsEachLevelAndMessageApart) {
  Sampler s(std::chrono::seconds(1), 2, 0);
  const struct {
    Level level;
    const char* msg;
    int calls;
    std::vector<int> want;
  } steps[] = {
      {Level::kInfo, "a", 3, {1, 2}},
      {Level::kError, "a", 3, {1, 2}},     // same text, other level
      {Level::kInfo, "b", 3, {1, 2}},      // other text, same level
      {Level::kInfo, "ab", 1, {1}},        // a prefix shares nothing
      {Level::kInfo, "a", 1, {}},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(Passed(s, st.calls, st.level, st.msg, kStart), st.want) << st.msg;
  }
}

TEST(SamplerTest, WindowOpensWithFirstLineAndLastsOneTick) {
  Sampler s(std::chrono::seconds(1), 1, 0);
  EXPECT_TRUE(s.Check(Level::kInfo, "m", kStart + milliseconds(500)));
  EXPECT_FALSE(s.Check(Level::kInfo, "m", kStart + milliseconds(1000)));
  EXPECT_FALSE(s.Check(Level::kInfo, "m", kStart + milliseconds(1499)));
  EXPECT_TRUE(s.Check(Level::kInfo, "m", kStart + milliseconds(1500)));
  EXPECT_FALSE(s.Check(Level::kInfo, "m", kStart + milliseconds(1501)));
}

TEST(SamplerTest, DistinctMessagesKeepTheirOwnCountsWindowAfterWindow) {
  Sampler s(std::chrono::seconds(1), 1, 0);
  for (int round = 0; round < 3; ++round) {
    const TimePoint at = kStart + std::chrono::seconds(round);
    for (int i = 0; i < 1000; ++i) {
      const std::string msg = "r" + std::to_string(round) + "m" + std::to_string(i);
      ASSERT_TRUE(s.Check(Level::kDebug, msg, at)) << msg;
      ASSERT_FALSE(s.Check(Level::kDebug, msg, at)) << msg;
    }
  }
}

TEST(SamplerTest, FullTableWritesRatherThanDrops) {
  // Far more live messages than slots: a message either gets a count of its
  // own (and passes once) or none (and always passes); nothing is dropped on
  // another message's count.
  Sampler s(std::chrono::seconds(1), 1, 0);
  constexpr int kMessages = static_cast<int>(Sampler::kSlots) * 3;
  int uncounted = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string msg = "m" + std::to_string(i);
    const auto passed = Passed(s, 3, Level::kInfo, msg, kStart);
    ASSERT_TRUE(passed == std::vector<int>({1}) || passed == std::vector<int>({1, 2, 3})) << msg;
    if (passed.size() == 3) ++uncounted;
  }
  EXPECT_GT(uncounted, 0);
  // Once their windows close the slots serve new messages again.
  EXPECT_EQ(Passed(s, 250, Level::kInfo, "flood", kStart + std::chrono::seconds(1)).size(), 1u);
}

}  // namespace
}  // namespace crontab::log
