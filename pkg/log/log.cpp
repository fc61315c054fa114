#include "pkg/log/log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "pkg/clock/clock.h"
#include "pkg/log/line.h"
#include "pkg/log/log_testing.h"
#include "pkg/log/rotating_file.h"
#include "pkg/log/sampler.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::log {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::atomic<int> g_console_fd{-1};

TimePoint Now() { return clock::Now(); }

// The logger's own failures go to standard error, one line each.
void ReportWriteError(std::string_view what) {
  std::string line;
  TimeEncoder(Now(), line);
  line += " write error: ";
  line += what;
  line += '\n';
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

class Sink {
 public:
  virtual ~Sink() = default;
  // Hands the line to the system at once: nothing stays buffered.
  virtual void Write(Level level, std::string_view line) = 0;
};

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {}

  void Write(Level, std::string_view line) override { WriteLine(line); }

  void WriteLine(std::string_view line) {
    MutexLock lock(&mu_);  // keeps concurrent lines whole
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ReportWriteError(std::strerror(errno));
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  const int fd_;
  Mutex mu_;  // guards the writes to fd_
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}

  void Write(Level, std::string_view line) override {
    if (auto err = file_->Write(line); err) ReportWriteError(err.text());
  }

  RotatingFile& file() { return *file_; }

 private:
  std::unique_ptr<RotatingFile> file_;
};

// The syslog priority of a level, as the journal takes it.
int Priority(Level level) {
  switch (level) {
    case Level::kDebug: return 7;  // LOG_DEBUG
    case Level::kInfo: return 6;   // LOG_INFO
    case Level::kWarn: return 4;   // LOG_WARNING
    case Level::kError: return 3;  // LOG_ERR
  }
  return 6;
}

int SendToJournal(int priority, std::string_view message) {
  return sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                         "PRIORITY=%d", priority, nullptr);
}

std::atomic<JournalSender> g_journal_sender{&SendToJournal};

// Under journald (standard output is the stream JOURNAL_STREAM names), each
// line goes to the journal with its level as the priority and its JSON text,
// without the line break, as the message; a line the journal does not take
// goes to standard output as elsewhere.
class JournalSink final : public Sink {
 public:
  void Write(Level level, std::string_view line) override {
    std::string_view message = line;
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (g_journal_sender.load()(Priority(level), message) < 0) console_.WriteLine(line);
  }

 private:
  ConsoleSink console_{STDOUT_FILENO};
};

// True when JOURNAL_STREAM ("<device>:<inode>") names standard output.
bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

struct Logger {
  std::unique_ptr<Sink> sink;
  std::unique_ptr<Sampler> sampler;  // null when not sampled
  FileSink* file = nullptr;          // the sink, when it is a file
};

Mutex g_init_mu;  // one Init at a time; never taken by the logging calls
std::optional<RotationOptions> g_rotation GUARDED_BY(g_init_mu);

// The current logger. Each thread keeps its own reference and refreshes it
// only when the generation has moved on, so that the logging calls read one
// atomic counter instead of sharing a reference count or a lock. A thread's
// old reference goes with its next call (or its exit).
Mutex g_logger_mu;
std::shared_ptr<const Logger> g_logger GUARDED_BY(g_logger_mu);
std::atomic<std::uint64_t> g_generation{0};

struct CachedLogger {
  std::uint64_t generation = 0;
  std::shared_ptr<const Logger> logger;
};
thread_local CachedLogger t_cached;

// REQUIRES: no user code (a value's String()) runs while the result is in
// use, since a nested call may refresh the cache.
const Logger* Current() {
  if (g_generation.load(std::memory_order_acquire) != t_cached.generation) {
    MutexLock lock(&g_logger_mu);
    t_cached.logger = g_logger;
    t_cached.generation = g_generation.load(std::memory_order_relaxed);
  }
  return t_cached.logger.get();
}

// Puts logger in place and gives the previous one.
std::shared_ptr<const Logger> Exchange(std::shared_ptr<const Logger> logger) {
  MutexLock lock(&g_logger_mu);
  std::swap(g_logger, logger);
  g_generation.fetch_add(1, std::memory_order_release);
  return logger;
}

// Per-thread buffers, so that a written line costs no allocation once warm.
struct Buffers {
  std::string msg;
  std::string line;
};

// Gives the calling thread's buffers, or fresh ones when a value's String()
// logs while its own message is being built.
class BufferLease {
 public:
  BufferLease() {
    if (busy_) {
      own_ = std::make_unique<Buffers>();
      buffers_ = own_.get();
    } else {
      busy_ = true;
      buffers_ = &tls_;
      buffers_->msg.clear();
      buffers_->line.clear();
    }
  }
  ~BufferLease() {
    if (!own_) busy_ = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  Buffers& operator*() { return *buffers_; }
  Buffers* operator->() { return buffers_; }

 private:
  static thread_local Buffers tls_;
  static thread_local bool busy_;
  std::unique_ptr<Buffers> own_;
  Buffers* buffers_;
};
thread_local Buffers BufferLease::tls_;
thread_local bool BufferLease::busy_ = false;

void Emit(const Logger& logger, Level level, SourceLoc loc, Buffers& b) {
  const TimePoint now = Now();
  if (logger.sampler && !logger.sampler->Check(level, b.msg, now)) return;
  EncodeLine(level, now, loc, b.msg, b.line);
  logger.sink->Write(level, b.line);
}

Result<std::shared_ptr<const Logger>> Build(std::string_view file) REQUIRES(g_init_mu) {
  auto logger = std::make_shared<Logger>();
  if (file.empty()) {
    const int fd = g_console_fd.load();
    if (fd < 0 && StdoutIsJournal()) {
      logger->sink = std::make_unique<JournalSink>();
    } else {
      logger->sink = std::make_unique<ConsoleSink>(fd >= 0 ? fd : STDOUT_FILENO);
    }
    logger->sampler = std::make_unique<Sampler>(std::chrono::seconds(1), 100, 100);
  } else {
    auto opened = RotatingFile::Open(std::string(file), g_rotation.value_or(RotationOptions{}));
    if (!opened.ok()) return opened.error();
    auto sink = std::make_unique<FileSink>(std::move(opened).value());
    logger->file = sink.get();
    logger->sink = std::move(sink);
  }
  return std::shared_ptr<const Logger>(std::move(logger));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "debug";
}

Level LevelFromID(std::int64_t level_id) {
  switch (level_id) {
    case 1:
      return Level::kWarn;
    case 2:
      return Level::kInfo;
    case 4:
      return Level::kError;
    default:
      return Level::kDebug;
  }
}

crontab::Error Init(std::string_view file, std::int64_t level_id) {
  MutexLock lock(&g_init_mu);
  detail::min_level.store(static_cast<int>(LevelFromID(level_id)), std::memory_order_relaxed);
  auto built = Build(file);
  if (!built.ok()) return built.error();
  Exchange(std::move(built).value());
  return {};
}

namespace detail {

// The message is made before the logger is looked up: making it may run a
// value's String(), which may log in turn.
void Write(Level level, SourceLoc loc, const Piece* pieces, std::size_t n) {
  BufferLease b;
  try {
    AppendMessage(pieces, n, b->msg);
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(b->msg), "%!v(PANIC={})", e.what());
  }
  if (const Logger* logger = Current()) Emit(*logger, level, loc, *b);
}

void WriteFormatted(Level level, SourceLoc loc, fmt::string_view format, fmt::format_args args) {
  BufferLease b;
  try {
    fmt::vformat_to(std::back_inserter(b->msg), format, args);
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(b->msg), "%!v(PANIC={})", e.what());
  }
  if (const Logger* logger = Current()) Emit(*logger, level, loc, *b);
}

}  // namespace detail

void SetConsoleFdForTesting(int fd) { g_console_fd.store(fd); }

void SetJournalSenderForTesting(JournalSender send) {
  g_journal_sender.store(send != nullptr ? send : &SendToJournal);
}

void SetRotationForTesting(const RotationOptions* options) {
  MutexLock lock(&g_init_mu);
  if (options) {
    g_rotation = *options;
  } else {
    g_rotation.reset();
  }
}

void ResetForTesting() {
  MutexLock lock(&g_init_mu);
  detail::min_level.store(detail::kOff);
  Exchange(nullptr);
}

void WaitForFileCleanupForTesting() {
  std::shared_ptr<const Logger> logger;
  {
    MutexLock lock(&g_logger_mu);
    logger = g_logger;
  }
  if (logger && logger->file) logger->file->file().WaitForCleanup();
}

}  // namespace crontab::log
