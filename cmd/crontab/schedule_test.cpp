/*
 * Exercises the job table, registration, exception handling and a failing run by hand against a
 * clock that stands still. Most tests leave the runner null or never call the jobs they build, so
 * no real job runs. The last one uses a real Runner with a stub job and waits for its thread
 * through a promise. Log output is checked by capturing standard output, and printed output by
 * reading back temporary files.
 */
#include "cmd/crontab/schedule.h"
#include "cmd/crontab/once.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include "pkg/clock/manual_clock.h"
#include "pkg/log/log.h"
#include "testing/files.h"

namespace crontab::cmd {
namespace {

using testfiles::ReadAll;

class JobsTest : public ::testing::Test {
 protected:
  // The logger is set up before each test body, since several tests look for its lines in the
  // captured output.
  void SetUp() override { ASSERT_TRUE(log::Init("", 2).ok()); }
  clock::ScopedClock clock_{cron::TimePoint{}};  // stands still: nothing fires
  cron::Scheduler scheduler_;
};

TEST_F(JobsTest, BrandSelectsRowsAndBanner) {
  const struct {
    const char* tag;
    int entries;
    const char* banner;
  } cases[] = {
      {"brivel", 4, "wolaiye\n"},
      {"zuno", 1, "niyaogansha\n"},
      {"Brivel", 0, ""},
      {"zuno ", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    cron::Scheduler s;
    // Runs is left at its default, so the runner is null and the entries are registered without
    // being able to run anything.
    EXPECT_EQ(RegisterBrand(s, c.tag, JobTable(), out), c.entries) << '"' << c.tag << '"';
    EXPECT_EQ(ReadAll(out), c.banner) << '"' << c.tag << '"';
    std::fclose(out);
  }
}

TEST_F(JobsTest, TableRowsInOrder) {
  std::string got;
  for (const auto& r : JobTable()) got += r.brand + "|" + r.expr + "|" + r.label + "\n";
  EXPECT_EQ(got,
            "brivel|0 8 * * *|fish err:\n"
            "brivel|0 8 1 * *|fish_T err:\n"
            "brivel|0 0 1 * *|card_T err:\n"
            "brivel|0 0 * * *|fish_W err:\n"
            "zuno|50 16 27 * *|card_Y err:\n");
}

// The names a run by hand, the claims and the ledger know the jobs by, with
// their catch-up windows by default.
TEST_F(JobsTest, BrandJobsAndTheirWindows) {
  auto windows = runs::Windows(nullptr);
  ASSERT_TRUE(windows.ok());
  std::string got;
  for (const char* brand : {"brivel", "zuno"}) {
    // No context function is needed: BrandJobs only builds the closures, and a context is made
    // when one of them is called.
    Runs runs;
    runs.windows = *windows;
    for (const auto& j : BrandJobs(brand, JobTable(), runs)) {
      got += std::string(brand) + "|" + j.name + "|" + std::to_string(j.window.count()) + "\n";
    }
  }
  EXPECT_EQ(got,
            "brivel|fish-rank-daily|360\n"
            "brivel|fish-rank-monthly|360\n"
            "brivel|card-gift|360\n"
            "brivel|wish-reset|0\n"
            "zuno|card-gift|360\n");
}

TEST_F(JobsTest, FailedRegistrationIsLoggedAndTheRestGoOn) {
  // The bad row comes first, so the count of 1 proves that registration went on past the failure.
  std::vector<JobRow> table = {
      {"b", "61 * * * *", "bad", "bad err:",
       [](const api::Context&, const ctime::Time&) { return Error(); }, "bad"},
      {"b", "0 8 * * *", "good", "good err:",
       [](const api::Context&, const ctime::Time&) { return Error(); }, "good"},
  };
  std::FILE* out = std::tmpfile();
  testing::internal::CaptureStdout();
  int added = RegisterBrand(scheduler_, "b", table, out);
  // The capture is ended before the checks, so that their own messages are printed normally.
  std::string logged = testing::internal::GetCapturedStdout();
  std::fclose(out);
  EXPECT_EQ(added, 1);
  EXPECT_NE(logged.find(R"("lv":"error")"), std::string::npos) << logged;
  // The label runs straight into the error text.
  EXPECT_NE(logged.find(R"("msg":"bad err:minute: 61 is above the maximum 59")"), std::string::npos)
      << logged;
}

TEST_F(JobsTest, EscapedFailureIsContained) {
  testing::internal::CaptureStdout();
  RunGuarded("FishRank(daily)", [] { throw std::runtime_error("database \"log\" is not open"); });
  // An int is not a std::exception, so this takes the catch-all branch and logs "unknown
  // exception".
  RunGuarded("UserWish", [] { throw 42; });
  std::string logged = testing::internal::GetCapturedStdout();
  // The log line is JSON, so the quotes of the message appear with backslashes in the raw text.
  EXPECT_NE(logged.find(R"(FishRank(daily) failed:database \"log\" is not open)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("UserWish failed:unknown exception"), std::string::npos) << logged;
}

// A run by hand that fails says why, on one line of standard error.
TEST_F(JobsTest, FailedRunByHandSaysWhyOnOneLine) {
  const std::vector<JobRow> table = {
      {"b", "* * * * *", "broken", "broken err:",
       [](const api::Context&, const ctime::Time&) {
         // The second line must not appear in the output: the text is cut at the newline, at index
         // 26.
         return Error("database \"log\" is not open\nsecond line");
       },
       "broken-job"}};
  runs::Env env;
  env.brand = "b";
  // With claims off the run needs no claim, so the null Redis client below is enough.
  env.claims = false;
  env.dir = ::testing::TempDir();
  env.redis = [] { return std::shared_ptr<redis::Client>(); };
  runs::Runner runner(env);
  Runs runs;
  runs.runner = &runner;
  // Replaces the default context, so the run does not depend on the process's configuration or
  // databases.
  runs.context = [](std::stop_token) { return api::Context(); };
  Command command;
  command.kind = Command::kRun;
  command.job = "broken-job";
  // The same instant serves as `at` and as now, so it is not in the future, and a schedule of
  // every minute accepts it as a firing.
  command.at = clock::Now();
  std::FILE* err = std::tmpfile();
  std::promise<int> status;
  RunByHand(command, "b", table, runs, clock::Now(), err,
            [&status](int st) { status.set_value(st); });
  // Blocks until the run's thread reports its status. The outcome line is written before `done` is
  // called, so the file is complete when it is read next.
  EXPECT_EQ(status.get_future().get(), 1);
  EXPECT_EQ(ReadAll(err),
            "broken-job firing 1970-01-01 00:00: failed: database \"log\" is not open\n");
  std::fclose(err);
}

}  // namespace
}  // namespace crontab::cmd
