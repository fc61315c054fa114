// The service binary started without agollo.json: it runs idle, absorbs
// every signal but SIGTERM and SIGINT, and stops on those with status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

const std::string kStart = "receive signal:%s, server start ...";
const std::string kStop = "receive signal:%s, server stopping ...";

// Takes the format by value, so the shared constants stay unchanged. The format must contain "%s":
// without it, find gives npos and replace throws. line(kStop, "terminated") gives "receive
// signal:terminated, server stopping ...".
std::string line(std::string format, const std::string& desc) {
  return format.replace(format.find("%s"), 2, desc);
}

class IdleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<Process>(std::vector<std::string>{CRONTAB_BINARY}, dir_);
    // A signal sent before the process has blocked it would take its default action and kill it,
    // so no test body runs until this holds.
    ASSERT_TRUE(proc_->WaitSignalsBlocked({SIGTERM, SIGINT, SIGHUP, SIGUSR1})) << proc_->Stderr();
  }
  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it. proc_ comes last and is therefore
  // destroyed before the directory it was given.
  const std::string dir_ = tmp_.path();
  std::unique_ptr<Process> proc_;
};

TEST_F(IdleServiceTest, OtherSignalsAreAbsorbedAndTermStops) {
  proc_->Signal(SIGHUP);
  // Waiting here makes SIGHUP the signal named in the start line before others are sent.
  ASSERT_TRUE(proc_->WaitOutput(line(kStart, "hangup")));
  proc_->Signal(SIGUSR1);
  proc_->Signal(SIGPIPE);
  proc_->Signal(SIGTERM);  // taken after the lower-numbered signals above
  auto status = proc_->Wait();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  // The exact match also proves that SIGUSR1 and SIGPIPE print nothing.
  EXPECT_EQ(proc_->Stdout(), line(kStart, "hangup") + line(kStop, "terminated"));
}

TEST_F(IdleServiceTest, FirstSignalIsNamedByTheWatcher) {
  proc_->Signal(SIGUSR1);
  ASSERT_TRUE(proc_->WaitOutput(line(kStart, "user defined signal 1")));
  EXPECT_TRUE(proc_->Running());
  proc_->Signal(SIGTERM);
  auto status = proc_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(IdleServiceTest, InterruptStopsWithStatusZero) {
  proc_->Signal(SIGINT);
  auto status = proc_->Wait();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  // Both subscriptions take the first SIGINT.
  EXPECT_EQ(proc_->Stdout(), line(kStart, "interrupt") + line(kStop, "interrupt"));
  EXPECT_EQ(proc_->Stderr(), "");
}

TEST_F(IdleServiceTest, TermAsFirstSignal) {
  proc_->Signal(SIGTERM);
  auto status = proc_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // One SIGTERM yields both lines, start before stop.
  EXPECT_EQ(proc_->Stdout(), line(kStart, "terminated") + line(kStop, "terminated"));
}

}  // namespace
}  // namespace crontab::e2e
