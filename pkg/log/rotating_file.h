// RotatingFile: an append-only log file that is rotated by size.
//
// A write that would make the current file grow beyond max_size first renames
// it to "<stem>-<UTC time>.<ext>" (for example app-2026-12-15T11-20-00.123.log;
// a rotation in an already used millisecond takes the next free one) and
// begins a new file. After every rotation a background thread of this object
// removes old files beyond max_backups and those older than max_age (judged by
// the time in their names) and gzips the rest to "<old name>.gz".
//
// Thread-safe: Write may be called from any thread; each line is written with
// one write call. The destructor stops the background thread (an unfinished
// compression is abandoned and redone by the next rotation's clean-up) and
// closes the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::log {

struct RotationOptions {
  // Size in bytes beyond which a file is rotated. Default: 1024 MiB.
  std::int64_t max_size = std::int64_t{1024} * 1024 * 1024;
  // Old files kept; 0 keeps all. Default: 3.
  int max_backups = 3;
  // Old files older than this are removed; zero keeps them. Default: 30 days.
  std::chrono::hours max_age = std::chrono::hours(30 * 24);
  // Whether old files are gzipped. Default: true.
  bool compress = true;
};

class RotatingFile {
 public:
  // Opens (appending) or creates path with mode 0600, creating missing
  // directories. Rotation times come from the process's clock (pkg/clock).
  static Result<std::unique_ptr<RotatingFile>> Open(std::string path, RotationOptions options);

  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data, rotating first when needed. A line longer than max_size is
  // still written, alone in a fresh file. When rotating fails the line is
  // written to the current file and the rotation's error returned.
  crontab::Error Write(std::string_view data) EXCLUDES(mu_);

  // Blocks until the background clean-up has nothing left to do.
  void WaitForCleanup() EXCLUDES(cleanup_mu_);

 private:
  RotatingFile(std::string path, RotationOptions options, int fd, std::int64_t size);

  crontab::Error RotateLocked() REQUIRES(mu_);
  void CleanupLoop(std::stop_token stop) EXCLUDES(cleanup_mu_);
  void Cleanup(const std::stop_token& stop);

  // Constant after construction.
  const std::string path_;
  const RotationOptions options_;

  // Lock order: mu_ before cleanup_mu_ (a rotation hands work over).
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  std::int64_t size_ GUARDED_BY(mu_);

  // Hand-over to the background thread.
  Mutex cleanup_mu_;
  CondVar cleanup_cv_;
  bool cleanup_pending_ GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ GUARDED_BY(cleanup_mu_) = false;

  std::jthread cleaner_;  // last: stopped and joined before the rest goes
};

}  // namespace crontab::log
