// The rendered page of a registry holding every kind, every service family
// and awkward label values passes `promtool check metrics` (Debian's
// prometheus package) without a single remark.
#include <gtest/gtest.h>

#include <string>

#include "pkg/metrics/metrics.h"
#include "pkg/metrics/service.h"
#include "testing/prometheus/promtool.h"

namespace crontab::metrics {
namespace {

TEST(PromtoolTest, PopulatedRegistryPassesTheLinter) {
  RegisterJobs({"card-gift", "fish-rank-daily", "fish-rank-monthly", "wish-reset"});
  SetBuildInfo("1.1.0");
  JobStarted("card-gift", 1798675200);
  JobEnded("card-gift", kRunFailed, 4000, 1798679200);
  JobEnded("wish-reset", kRunDone, 0.2, 1798675201);
  JobSkipped("fish-rank-daily", kRunElsewhere);
  JobCaughtUp("fish-rank-monthly");
  GiftStep("given");
  ReportMail(true);
  VadiCall(0.003);
  VadiReconnect();
  ConfigLoaded();
  ConfigReload(false);
  ConfigDecodeFailure();
  SchedulerTurn(1798675200.5);
  Default().AddGaugeFunc("crontab_test_callback_value", "A gauge read at render.",
                         [] { return 3.0; });
  Default().AddCounter("crontab_test_odd_labels_total", "Label values to escape.", {"v"})
      .With({"a\"b\\c\nd"})
      .Inc();
  auto r = testing::CheckWithPromtool(Default().Render());
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

// The linter itself finds a fault we would make: this keeps the test above
// from passing on a promtool that checks nothing.
TEST(PromtoolTest, LinterFindsABadPage) {
  auto r = testing::CheckWithPromtool("# TYPE x counter\nx{a=\"1\"} 1\nx{a=\"1\"} 2\n");
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_NE(r.output, "");
}

}  // namespace
}  // namespace crontab::metrics
