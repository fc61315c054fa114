#include "cmd/crontab/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace crontab::cmd {
namespace {

TEST(StartUpTest, AStopDuringInitKeepsTheServiceFromStarting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  {
    StartUp startUp(
        [released] {
          released.wait();
          return true;
        },
        [&] { started = true; });
    EXPECT_FALSE(startUp.Stop()) << "start-up was still in init";
    release.set_value();  // init ends after the stop
  }                       // joined
  EXPECT_FALSE(started);
}

TEST(StartUpTest, AStopAfterStartSaysTheServiceIsUp) {
  std::promise<void> ran;
  StartUp startUp([] { return true; }, [&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(startUp.Stop());
}

// A start-up that failed never starts the service.
TEST(StartUpTest, AFailedInitNeverStarts) {
  std::promise<void> failed;
  std::atomic<bool> started{false};
  StartUp startUp(
      [&] {
        failed.set_value();
        return false;
      },
      [&] { started = true; });
  failed.get_future().wait();
  EXPECT_FALSE(startUp.Stop());
  EXPECT_FALSE(started);
}

// A stop that races the end of start-up: `start` has run exactly when Stop
// says so.
TEST(StartUpTest, StopAndStartSettleEachOther) {
  for (int i = 0; i < 500; ++i) {
    std::atomic<bool> started{false};
    bool up = false;
    {
      StartUp startUp([] { return true; }, [&] { started = true; });
      up = startUp.Stop();
    }
    ASSERT_EQ(up, started.load()) << "round " << i;
  }
}

}  // namespace
}  // namespace crontab::cmd
