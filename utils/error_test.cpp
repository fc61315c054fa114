#include "utils/error.h"

#include <gtest/gtest.h>

namespace crontab {
namespace {

const Error kSentinel = Error::Sentinel("timeout");

TEST(ErrorTest, SentinelsCompareByIdentity) {
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
  EXPECT_FALSE(Error("timeout") == kSentinel);
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
  EXPECT_EQ(copy.text(), "timeout");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "broken");
}

}  // namespace
}  // namespace crontab
