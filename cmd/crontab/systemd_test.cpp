/*
 * Stands in for the service manager: the fixture binds a datagram socket, and the test reads the
 * messages Systemd sends to it. SetUp exports the environment before the test body constructs
 * Systemd, and TearDown unsets it so that later tests in this process do not inherit it. The
 * checks depend on order, since each successful Next call consumes one datagram.
 */
#include "cmd/crontab/systemd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace crontab::cmd {
namespace {

using std::chrono::steady_clock;

// A notification socket as systemd makes one, named in NOTIFY_SOCKET, with
// the watchdog asked for every 200 ms.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    path_ = ::testing::TempDir() + "notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared array remains to end the path.
    ASSERT_LT(path_.size(), sizeof a.sun_path);
    path_.copy(a.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // The next message within `limit`, or "" when none came.
  std::string Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as the empty string.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(SystemdTest, ReadyThenWatchdogWhileTheLoopTurnsThenStopping) {
  std::atomic<bool> stuck{false};
  Systemd systemd([&stuck] {
    // Reports a turn 31 s old, one second past the limit.
    return stuck ? steady_clock::now() - Systemd::kStuckAfter - std::chrono::seconds(1)
                 : steady_clock::now();
  });
  systemd.Ready();
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_EQ(Next(), "WATCHDOG=1");
  EXPECT_EQ(Next(), "WATCHDOG=1") << "a ping every half of WatchdogSec";

  stuck = true;  // the loop stopped turning: no more pings
  // Drains pings sent before the switch; with one due every 100 ms, a 300 ms silence ends the
  // loop.
  while (Next(std::chrono::milliseconds(300)) == "WATCHDOG=1") {
  }
  EXPECT_EQ(Next(std::chrono::milliseconds(400)), "");

  systemd.Stopping();
  EXPECT_EQ(Next(), "STOPPING=1");
}

}  // namespace
}  // namespace crontab::cmd
