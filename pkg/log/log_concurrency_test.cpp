/*
 * Checks that log lines stay whole and arrive exactly once while the logger is replaced under
 * running writers. Four threads log distinct messages as the main thread calls Init in turn for a
 * file and for the console, which is pointed at a second file. Once the writers have joined, both
 * files are read back, parsed as JSON and gathered into one set of messages.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/log/log_testing.h"
#include "testing/files.h"

namespace crontab::log {
namespace {

namespace fs = std::filesystem;

// Text after the last line feed is kept as a line, so a torn tail reaches the JSON parser.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

using testfiles::ReadFile;

// Writers log distinct messages while Init keeps swapping the logger between
// the console and a file: every line must arrive exactly once and whole.
TEST(LogConcurrencyTest, LinesSurviveConcurrentReinit) {
  const fs::path dir = fs::path(::testing::TempDir()) / "log_concurrency";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path console = dir / "console.out";
  const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  SetConsoleFdForTesting(fd);
  ResetForTesting();
  ASSERT_FALSE(Init("", 2));

  constexpr int kWriters = 4;
  constexpr int kLinesEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &done] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Both forms give the same text, such as writer0line0, since no blank goes next to a text
        // value. Each message differs, so the console's sampling drops none.
        if (i % 2 == 0) {
          Info("writer", w, "line", i);
        } else {
          Infof("writer{}line{}", w, i);
        }
        Debug("never written at these levels");
      }
      ++done;
    });
  }
  int swaps = 0;
  // Swaps at least ten times, even if the writers finish early.
  while (done.load() < kWriters || swaps < 10) {
    const bool to_file = swaps % 2 == 0;
    ASSERT_FALSE(Init(to_file ? (dir / "app.log").string() : "", 2));
    ++swaps;
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  ResetForTesting();
  SetConsoleFdForTesting(-1);
  ::close(fd);

  std::set<std::string> seen;
  for (const fs::path& p : {console, dir / "app.log"}) {
    for (const auto& line : SplitLines(ReadFile(p))) {
      const auto j = nlohmann::json::parse(line);
      ASSERT_EQ(j.at("lv"), "info") << line;
      EXPECT_EQ(j.at("caller").get<std::string>().rfind("log/log_concurrency_test.cpp:", 0), 0u);
      // insert reports false for a message already seen in either file.
      EXPECT_TRUE(seen.insert(j.at("msg").get<std::string>()).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLinesEach));
  EXPECT_TRUE(seen.count("writer0line0"));
  EXPECT_TRUE(seen.count("writer3line499"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace crontab::log
