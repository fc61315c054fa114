/*
 * Checks StopGrace on a table of texts, comparing both the seconds returned and whether a problem
 * was described.
 */
#include "cmd/crontab/stop.h"

#include <gtest/gtest.h>

namespace crontab::cmd {
namespace {

// The unset variable and "" both give 60, but just the latter counts as a problem; 86400 and 86401
// pin the upper limit.
TEST(StopGraceTest, ReadsWholeSecondsInRangeElseTheDefault) {
  const struct {
    const char* text;
    long long want;
    bool problem;
  } cases[] = {
      {nullptr, 60, false}, {"0", 0, false},      {"15", 15, false},    {"86400", 86400, false},
      {"", 60, true},       {"86401", 60, true},  {"-3", 60, true},     {"5s", 60, true},
      {" 5", 60, true},     {"1e3", 60, true},    {"99999999999999999999", 60, true},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(StopGrace(c.text, &problem).count(), c.want) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(!problem.empty(), c.problem) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace crontab::cmd
