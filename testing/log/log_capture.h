// LogCapture (tests only): while it lives, the console logger writes into an
// in-memory file at info level instead of standard output; Text reads back
// everything written so far and Clear forgets it. Destroying it returns
// logging to the state before the first Init. Not thread-safe against
// concurrent Init.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "pkg/log/log.h"
#include "pkg/log/log_testing.h"

namespace crontab::log {

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) {
    SetConsoleFdForTesting(fd_);
    init_ = Init("", 2);  // info
  }
  ~LogCapture() {
    ResetForTesting();
    SetConsoleFdForTesting(-1);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The outcome of the logger's set-up; a test should check it is ok.
  const crontab::Error& InitError() const { return init_; }

  // Forgets everything written so far; false when the file cannot be emptied.
  [[nodiscard]] bool Clear() { return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0; }

  std::string Text() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return text;
  }

 private:
  int fd_;
  crontab::Error init_;
};

}  // namespace crontab::log
