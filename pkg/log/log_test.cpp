/*
 * Tests the logger from the call down to the bytes it writes: levels, line layout, formatting,
 * sampling, failed set-up, rotation and the journal. The fixture starts from the state without a
 * logger, replaces the process's clock with a manual one and captures the console, so a test calls
 * Init, logs, moves the time where it matters and parses what came out. Logger settings are
 * process-wide, so the order of the test hooks and Init counts, and changed settings are put back
 * for the tests that follow.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/clock/manual_clock.h"
#include "testing/log/log_capture.h"
#include "pkg/log/log_testing.h"
#include "testing/files.h"

namespace crontab::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-01-25 00:00:00 UTC.
const system_clock::time_point kStart = system_clock::time_point(std::chrono::seconds(1706140800));

// Captures the console output and drives the logger's clock; every test
// starts from the state before the first Init.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  // The rotation options outlive a test, so they go back to the defaults here.
  void TearDown() override { SetRotationForTesting(nullptr); }

  // Every line, sampling window and rotation takes its time from this clock.
  void Advance(std::chrono::nanoseconds d) { clock_->Advance(d); }

  void Clear() { ASSERT_TRUE(capture_.Clear()); }
  std::string Output() const { return capture_.Text(); }

  // Every written line, parsed; fails the test on a line that is not JSON.
  std::vector<nlohmann::json> Lines() const {
    // A rest without a line feed fails the test and ends the loop, so only complete lines are
    // parsed.
    std::vector<nlohmann::json> lines;
    const std::string out = Output();
    std::size_t start = 0;
    while (start < out.size()) {
      const auto end = out.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated line";
      if (end == std::string::npos) break;
      lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  std::vector<std::string> Levels() const {
    std::vector<std::string> levels;
    for (const auto& l : Lines()) levels.push_back(l.at("lv"));
    return levels;
  }

  void WriteEveryLevel() {
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
  }

  // Must stay declared before scope_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kStart);
  clock::ScopedClock scope_{clock_};
  LogCapture capture_;
};

TEST_F(LogTest, NothingIsWrittenBeforeTheFirstSuccessfulInit) {
  WriteEveryLevel();
  Infof("x {}", 1);
  // A failing first Init leaves the calls silent too.
  const std::string blocker = ::testing::TempDir() + "log_test_blocker";
  // A regular file stands where Init needs a directory, so the directory sub cannot be created
  // below it and Init returns an error.
  std::ofstream(blocker) << "x";
  EXPECT_TRUE(Init(blocker + "/sub/app.log", 2));
  WriteEveryLevel();
  EXPECT_EQ(Output(), "");
  fs::remove(blocker);

  ASSERT_FALSE(Init("", 2));
  Info("now");
  EXPECT_EQ(Levels(), std::vector<std::string>({"info"}));
}

TEST_F(LogTest, ConfiguredLevelNumberChoosesTheLevel) {
  const std::vector<std::string> all = {"debug", "info", "warn", "error"};
  const struct {
    std::int64_t id;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"warn", "error"}},
      {2, {"info", "warn", "error"}},
      {4, {"error"}},
      {0, all},
      {3, all},
      {5, all},
      {-1, all},
  };
  for (const auto& c : cases) {
    // Cuts off the lines of the previous case, so that each case sees its own output alone.
    Clear();
    ASSERT_FALSE(Init("", c.id));
    WriteEveryLevel();
    EXPECT_EQ(Levels(), c.want) << "level id " << c.id;
  }
}

TEST_F(LogTest, ReloadChangesTheLevelOfLaterCalls) {
  ASSERT_FALSE(Init("", 2));
  WriteEveryLevel();
  ASSERT_FALSE(Init("", 1));
  WriteEveryLevel();
  // The first round runs at info and gives three lines, the second at warn and gives two.
  EXPECT_EQ(Levels(), std::vector<std::string>({"info", "warn", "error", "warn", "error"}));
}

TEST_F(LogTest, LineCarriesTimeCallerAndMessage) {
  ASSERT_FALSE(Init("", 2));
  // 42,987,654 ns is 0.042987654 s: cut to four digits it gives .0429, while rounding would give
  // .0430.
  Advance(std::chrono::nanoseconds(42'987'654));
  // Holds the line of the Error call, so the two statements must stay next to each other.
  const int line = __LINE__ + 1;
  Error("fish err:", crontab::Error("timeout"), "\nnext");
  const std::string out = Output();
  // The line feed inside the message has to come out escaped; the one counted here ends the line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("\\nnext"), std::string::npos);

  std::string ts;
  // The expected time comes from the same encoder, which keeps the test independent of the local
  // time zone; the fraction is checked on its own.
  TimeEncoder(clock::Now(), ts);
  EXPECT_EQ(ts.substr(ts.size() - 5), ".0429");
  const std::string want = "{\"lv\":\"error\",\"ts\":\"" + ts + "\",\"caller\":\"log/log_test.cpp:" +
                           std::to_string(line) + "\",\"msg\":\"fish err:timeout\\nnext\"}\n";
  EXPECT_EQ(out, want);
}

TEST_F(LogTest, InfofFillsTheFormat) {
  ASSERT_FALSE(Init("", 2));
  // Matched by index with the four calls below, so both must keep the same order.
  const struct Case {
    std::string want;
  } cases[] = {{"vadi init:refused"}, {"n=  7|3.14|a b"}, {"[1 2] {x} 5"}, {"plain 100%"}};
  Infof("vadi init:{}", crontab::Error("refused"));
  // The width 3 pads 7 with two blanks on the left, and .2f shortens 3.14159 to 3.14. The blank
  // between a and b comes from the format.
  Infof("n={:3}|{:.2f}|{} {}", 7, 3.14159, "a", 'b');
  Infof("{} {{x}} {}", std::vector<int>{1, 2}, 5u);
  Infof("plain 100%");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("lv"), "info");
    EXPECT_EQ(lines[i].at("msg"), cases[i].want);
  }
}

TEST_F(LogTest, InfofWithAMismatchedFormatStillWrites) {
  ASSERT_FALSE(Init("", 2));
  // This compiles because the check runs against Piece, whose parse accepts any specifier up to
  // the closing brace. The mismatch shows only when the text is formatted, and a note is then
  // added.
  Infof("{:d}", "text");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("msg"), "text%!(BADFORMAT d)");
}

TEST_F(LogTest, ConsoleSamplesIdenticalLinesPerSecond) {
  ASSERT_FALSE(Init("", 2));
  for (int i = 0; i < 250; ++i) Info("same");
  Error("same");  // other level: counted apart
  // The clock stands still, so all calls fall into one window: Info writes its first 100 lines and
  // the 200th, which makes 101, and the Error line is one more.
  EXPECT_EQ(Lines().size(), 102u);

  Advance(std::chrono::seconds(1));
  for (int i = 0; i < 150; ++i) Info("same");
  // A new second starts the count again: of 150 calls the first 100 are written, and 102 + 100 =
  // 202.
  EXPECT_EQ(Lines().size(), 202u);
}

TEST_F(LogTest, FailedInitKeepsTheCurrentLogger) {
  ASSERT_FALSE(Init("", 2));
  const std::string blocker = ::testing::TempDir() + "log_test_blocker2";
  std::ofstream(blocker) << "x";
  const crontab::Error err = Init(blocker + "/sub/app.log", 4);
  fs::remove(blocker);
  ASSERT_TRUE(err);
  // The error text has to name the path that failed.
  EXPECT_NE(err.text().find("log_test_blocker2"), std::string::npos);
  // The level is the new one, the output the old one.
  Info("dropped");
  Error("kept");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("msg"), "kept");
}

// Logs while its own text is being made, as a value's String() may.
struct Chatty {
  // Logs from within the printing of another line, so the logger must cope with being entered
  // again on the same thread.
  std::string String() const {
    Info("inner");
    return "outer value";
  }
};

struct Broken {
  std::string String() const { throw std::runtime_error("no text"); }
};

TEST_F(LogTest, ValuesThatLogOrThrowWhileBeingPrinted) {
  ASSERT_FALSE(Init("", 2));
  Info("got ", Chatty{});
  Info("got ", Broken{}, "!");
  const auto lines = Lines();
  // The inner line comes first, because the outer message is still being put together when it is
  // written. The exception's text takes the place of the value, and the "!" after it is left out.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("msg"), "inner");
  EXPECT_EQ(lines[1].at("msg"), "got outer value");
  EXPECT_EQ(lines[2].at("msg"), "got %!v(PANIC=no text)");
}

TEST_F(LogTest, WriteFailuresAreReportedOnStandardError) {
  // Standard error goes to a temporary file for the length of the test.
  std::string err_name = ::testing::TempDir() + "log_test_stderr_XXXXXX";
  const int err_fd = ::mkstemp(err_name.data());
  ASSERT_GE(err_fd, 0);
  ::unlink(err_name.c_str());
  // Keeps the real standard error, so that it can be put back before the checks at the end.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(err_fd, STDERR_FILENO), 0);

  std::string ro_name = ::testing::TempDir() + "log_test_ro_XXXXXX";
  const int ro_tmp = ::mkstemp(ro_name.data());
  // Writing to a descriptor opened for reading only fails, which provokes the error report.
  const int read_only = ::open(ro_name.c_str(), O_RDONLY);
  ::close(ro_tmp);
  ::unlink(ro_name.c_str());
  SetConsoleFdForTesting(read_only);
  // The result is checked only after standard error is restored, as a failing assertion would
  // leave the test at once with the stream still redirected.
  const crontab::Error init_err = Init("", 2);
  Info("lost");

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(read_only);
  ASSERT_FALSE(init_err);
  char buf[512] = {};
  // Reads from offset 0 explicitly: the duplicated descriptors share one file offset, which the
  // report has moved to its end.
  const ssize_t n = ::pread(err_fd, buf, sizeof buf - 1, 0);
  ::close(err_fd);
  ASSERT_GT(n, 0);
  const std::string text(buf, static_cast<std::size_t>(n));
  EXPECT_NE(text.find(" write error: "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread returns 0 at the end of the data and a negative number on an error, so this tells a
  // full read from a broken one.
  EXPECT_EQ(n, 0) << path;
  gzclose(gz);
  return out;
}

using testfiles::ReadFile;

TEST_F(LogTest, FileOutputIsNotSampledAndRotates) {
  const fs::path dir = fs::path(::testing::TempDir()) / "log_test_files";
  fs::remove_all(dir);
  RotationOptions small;
  // A line is about 90 bytes here, so a file holds some 40 of them and 251 lines need several
  // rotations.
  small.max_size = 4000;
  small.max_backups = 0;  // keep every old file, so that no line can go missing
  SetRotationForTesting(&small);
  ASSERT_FALSE(Init((dir / "app.log").string(), 2));
  for (int i = 0; i < 250; ++i) {
    Info("same");
    // Moves the time between lines, so that rotations fall on different milliseconds and get
    // different names.
    Advance(std::chrono::milliseconds(1));
  }
  Info("last");
  // Old files are compressed in the background; the directory is listed only after that has
  // finished.
  WaitForFileCleanupForTesting();

  std::vector<fs::path> old;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "app.log") old.push_back(e.path());
  }
  // The rotation time in the names makes name order the order of writing.
  std::sort(old.begin(), old.end());
  ASSERT_GE(old.size(), 2u);
  std::string all;
  for (const auto& p : old) {
    EXPECT_EQ(p.extension(), ".gz") << p;
    // The names carry UTC, so this prefix holds in any time zone. The test covers 250 ms after
    // midnight.
    EXPECT_EQ(p.filename().string().rfind("app-2024-01-25T00-00-0", 0), 0u) << p;
    all += Gunzip(p);
  }
  const std::string current = ReadFile(dir / "app.log");
  EXPECT_LE(current.size(), 4000u);
  all += current;
  // Every line survives whole: none was sampled away or lost in a rotation.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    const auto end = all.find('\n', pos);
    const auto j = nlohmann::json::parse(all.substr(pos, end - pos));
    EXPECT_EQ(j.at("lv"), "info");
    pos = end + 1;
    ++lines;
  }
  // 250 equal lines and the last one; a sampled output would have fewer.
  EXPECT_EQ(lines, 251u);
  EXPECT_NE(current.find("\"msg\":\"last\""), std::string::npos);
  fs::remove_all(dir);
}

// Under journald each line goes to the journal, its level as the priority
// and its JSON text as the message; only when JOURNAL_STREAM names standard
// output.
struct JournalLine {
  int priority;
  std::string message;
};
// The sender is a plain function pointer and cannot capture anything, so the recorder finds its
// list here. It points to a local of the test and is cleared at the end.
std::vector<JournalLine>* g_journal = nullptr;
int RecordJournal(int priority, std::string_view message) {
  // The reference must be set before anything is logged, as it is used without a check.
  g_journal->push_back({priority, std::string(message)});
  return 0;
}

TEST(JournalTest, LevelsBecomePrioritiesWhenStandardOutputIsTheJournal) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  // JOURNAL_STREAM has the form device:inode, so these numbers of standard output make the logger
  // take it for the journal.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::vector<JournalLine> journal;
  g_journal = &journal;
  SetJournalSenderForTesting(&RecordJournal);
  // Three cases: the variable names standard output, names another stream, or is not set at all.
  for (const std::string& stream : {mine, std::string("1:2"), std::string("")}) {
    SCOPED_TRACE("JOURNAL_STREAM=" + stream);
    journal.clear();
    ResetForTesting();
    // Standard output itself must be the console here, since its numbers are the ones compared.
    SetConsoleFdForTesting(-1);
    if (stream.empty()) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
    ASSERT_FALSE(Init("", 0));  // debug and up
    Debug("journal d");
    Info("journal i");
    Warn("journal w");
    Error("journal e");
    if (stream != mine) {
      EXPECT_TRUE(journal.empty()) << "not the journal's stream: standard output as elsewhere";
      continue;
    }
    ASSERT_EQ(journal.size(), 4u);
    // The syslog priorities for debug, informational, warning and error; 5, notice, has no level
    // here.
    const int priorities[] = {7, 6, 4, 3};
    const char* levels[] = {"debug", "info", "warn", "error"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(journal[i].priority, priorities[i]);
      auto line = nlohmann::json::parse(journal[i].message);  // the JSON text, no line break
      EXPECT_EQ(line.at("lv"), levels[i]);
    }
  }
  ::unsetenv("JOURNAL_STREAM");
  SetJournalSenderForTesting(nullptr);
  ResetForTesting();
  g_journal = nullptr;
}

}  // namespace
}  // namespace crontab::log
