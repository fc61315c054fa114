/*
 * Runs RotatingFile against a real directory and compares the complete set of file names and
 * contents with what is expected. A manual clock fixes the stamps in the names, so each test can
 * state them to the millisecond. Tests whose clean-up changes files call WaitForCleanup before
 * they look, since that work happens on another thread.
 */
#include "pkg/log/rotating_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "testing/files.h"

namespace crontab::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-01-25 00:00:00.250 UTC.
constexpr std::int64_t kStartMs = 1706140800LL * 1000 + 250;

using testfiles::ReadFile;

// gzread hands data that is not in gzip format through unchanged, so a file merely named .gz reads
// as its raw bytes.
std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// A fresh directory per test; the files in it by name, contents decompressed.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("rotating_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left under the same test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rotation times come from this clock.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(
      system_clock::time_point(std::chrono::milliseconds(kStartMs)));
  // Initialised from clock_, so it must be declared after it. Each test's RotatingFile is a local
  // and has joined its thread before this scope ends.
  clock::ScopedClock scope_{clock_};

  std::unique_ptr<RotatingFile> Open(RotationOptions options, const std::string& name = "app.log") {
    auto opened = RotatingFile::Open((dir_ / name).string(), options);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // callers check the result for null.
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // Lists the directory as it is now, with no lock against a running clean-up.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().string();
      files[name] = e.path().extension() == ".gz" ? Gunzip(e.path()) : ReadFile(e.path());
    }
    return files;
  }

  fs::path dir_;
};

// Zero for backups and age turns off removal, and compression is off too, so clean-up leaves every
// file alone and these tests depend on rotation only.
RotationOptions Plain(std::int64_t max_size) {
  RotationOptions o;
  o.max_size = max_size;
  o.max_backups = 0;
  o.max_age = std::chrono::hours(0);
  o.compress = false;
  return o;
}

TEST_F(RotatingFileTest, RotatesBeforeAFileWouldPassTheLimit) {
  auto f = Open(Plain(25));
  ASSERT_TRUE(f);
  // The first three lines have 11 bytes each: 11, 22, then 33 would pass 25, so the third write
  // rotates, two seconds after the start. The last line brings the new file to 18.
  for (const char* line : {"0123456789\n", "abcdefghij\n", "klmnopqrst\n", "uvwxyz\n"}) {
    ASSERT_FALSE(f->Write(line));
    clock_->Advance(std::chrono::milliseconds(1000));
  }
  f->WaitForCleanup();
  // Old files are named by their rotation time in UTC, whatever the local zone.
  const std::map<std::string, std::string> want = {
      {"app-2024-01-25T00-00-02.250.log", "0123456789\nabcdefghij\n"},
      {"app.log", "klmnopqrst\nuvwxyz\n"},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryLine) {
  auto f = Open(Plain(4));
  ASSERT_TRUE(f);
  // The clock stands still and each line has 3 bytes, so the second and third both rotate at .250;
  // the third finds that name taken and moves on to .251.
  for (const char* line : {"aa\n", "bb\n", "cc\n"}) ASSERT_FALSE(f->Write(line));
  f->WaitForCleanup();
  const std::map<std::string, std::string> want = {
      {"app-2024-01-25T00-00-00.250.log", "aa\n"},
      {"app-2024-01-25T00-00-00.251.log", "bb\n"},
      {"app.log", "cc\n"},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsWrittenAlone) {
  auto f = Open(Plain(4));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("a\n"));
  clock_->Advance(std::chrono::milliseconds(1));
  // The 12 bytes exceed the limit of 4 even in an empty file; they are written anyway, and the
  // next line rotates them out.
  ASSERT_FALSE(f->Write("a long line\n"));
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(f->Write("b\n"));
  const std::map<std::string, std::string> want = {
      {"app-2024-01-25T00-00-00.251.log", "a\n"},
      {"app-2024-01-25T00-00-00.252.log", "a long line\n"},
      {"app.log", "b\n"},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  // The temporary stream is closed at the end of the statement, so its 8 bytes are on disk before
  // Open reads the size: 8 + 3 = 11 fits in 12, 14 does not.
  std::ofstream(dir_ / "app.log") << "earlier\n";
  auto f = Open(Plain(12));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("ab\n"));
  ASSERT_FALSE(f->Write("cd\n"));
  const std::map<std::string, std::string> want = {
      {"app-2024-01-25T00-00-00.250.log", "earlier\nab\n"},
      {"app.log", "cd\n"},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, KeepsTheNewestBackupsCompressed) {
  // Two lines of 2 bytes pass the limit of 3, so each write after the first rotates. That makes
  // four backups, stamped 01 to 04 seconds, of which the two newest stay.
  RotationOptions o = Plain(3);
  o.max_backups = 2;
  o.compress = true;
  auto f = Open(o);
  ASSERT_TRUE(f);
  for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"}) {
    ASSERT_FALSE(f->Write(line));
    clock_->Advance(std::chrono::milliseconds(1000));
  }
  f->WaitForCleanup();
  const std::map<std::string, std::string> want = {
      {"app-2024-01-25T00-00-03.250.log.gz", "3\n"},
      {"app-2024-01-25T00-00-04.250.log.gz", "4\n"},
      {"app.log", "5\n"},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, CleanupJudgesOnlyItsOwnOldFiles) {
  // Left by earlier runs: one too old, one recent but half compressed, and
  // files that only look alike.
  const std::map<std::string, std::string> before = {
      {"app-2023-12-01T00-00-00.000.log", "too old\n"},
      {"app-2024-01-20T00-00-00.000.log", "recent\n"},
      {"app-2024-01-20T00-00-00.000.log.gz", "partial"},
      {"app-2024-13-20T00-00-00.000.txt", "other extension\n"},
      {"app-yesterday.log", "no stamp\n"},
      {"other-2023-12-01T00-00-00.000.log", "other stem\n"},
  };
  for (const auto& [name, text] : before) std::ofstream(dir_ / name) << text;
  // The default age of 30 days puts the cutoff at 2023-12-26, so the December file goes and the
  // January one is compressed again over its partial twin.
  RotationOptions o;
  o.max_size = 1000;
  auto f = Open(o);
  ASSERT_TRUE(f);
  // Nothing is written in this test; the pass it waits for is the one the constructor requests.
  f->WaitForCleanup();
  std::map<std::string, std::string> want = before;
  want.erase("app-2023-12-01T00-00-00.000.log");
  want.erase("app-2024-01-20T00-00-00.000.log");
  want["app-2024-01-20T00-00-00.000.log.gz"] = "recent\n";
  want["app.log"] = "";
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, NewFilesArePrivate) {
  auto f = Open(Plain(1000), "sub/dir/app.log");
  ASSERT_TRUE(f);
  struct stat st {};
  // The file exists with its final mode right after Open, before any Write.
  ASSERT_EQ(::stat((dir_ / "sub/dir/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A regular file stands where a directory is needed, so creating the parent directories fails.
  std::ofstream(dir_ / "file") << "x";
  auto opened = RotatingFile::Open((dir_ / "file" / "app.log").string(), Plain(10));
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text().find("app.log"), std::string::npos);
}

}  // namespace
}  // namespace crontab::log
