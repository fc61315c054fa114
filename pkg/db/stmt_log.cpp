/*
 * Turns a statement's record into one line of text and writes it to standard output. LogStatement
 * formats before it takes the lock, so callers queue for the output but not for the formatting.
 * FormatStatement gets time and colour as arguments and writes nothing itself.
 */
#include "pkg/db/stmt_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "pkg/clock/clock.h"
#include "utils/mutex.h"

namespace crontab::db {
namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kGreen = "\033[32m";

std::string_view ShortFile(std::string_view file) {
  const size_t last = file.rfind('/');
  // With last == 0, last - 1 would wrap round to npos and the search would cover the whole path
  // again.
  if (last == std::string_view::npos || last == 0) return file;
  // "/src/models/fish.cpp" has slashes at 4 and 11 and gives "models/fish.cpp".
  const size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// Serialises the lines of concurrent statements on standard output.
Mutex write_mu;

}  // namespace

std::string FormatStatement(const StatementRecord& r, std::chrono::system_clock::time_point now,
                            bool color) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (color) out += kGreen;
  out += fmt::format("{}:{}", ShortFile(r.file), r.line);
  if (color) out += kReset;
  out += ' ';
  // An error takes the place of the slow mark: a statement failing after 300 ms shows just its
  // error.
  if (r.err) {
    if (color) out += kRed;
    out += r.err.text();
    if (color) out += kReset;
    out += ' ';
  } else if (r.elapsed > kSlowThreshold) {
    if (color) out += kRed;
    out += fmt::format("SLOW SQL >= {}ms", kSlowThreshold.count());
    if (color) out += kReset;
    out += ' ';
  }
  if (color) out += kYellow;
  out += fmt::format("[{:.3f}ms]", static_cast<double>(r.elapsed.count()) / 1e6);
  if (color) out += kReset;
  out += fmt::format(" [rows:{}] ", r.rows);
  out += r.sql;
  if (r.args != nullptr && !r.args->empty()) {
    out += " [args:";
    for (const Value& v : *r.args) {
      out += ' ';
      out += Describe(v);
    }
    out += ']';
  }
  return out;
}

void LogStatement(const StatementRecord& r) {
  // Decided once, at the first call; redirecting the descriptor later does not change it.
  static const bool color = isatty(STDOUT_FILENO) == 1;
  std::string line = FormatStatement(r, clock::Now(), color);
  line += '\n';
  MutexLock lock(&write_mu);
  const char* p = line.data();
  size_t left = line.size();
  // One write may take part of the line; the lock is held until the rest is out, so no other
  // statement's line lands in between.
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard output is gone: the log is best effort
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace crontab::db
